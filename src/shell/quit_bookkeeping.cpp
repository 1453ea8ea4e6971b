#include "shell/quit_bookkeeping.hpp"

#include "context/app_config.hpp"
#include "shell/shell_flags.hpp"
#include "shell/shell_setup.hpp"
#include "update/pending_update.hpp"

namespace vostrel::shell {

void settle_update_bookkeeping_at_quit(const platform::app::App& app, const GatePhase& gate) {
  auto state = shell_state(app);
  if (!state) return;
  // Unknown: a later quit call may still do it, so the flag is not taken.
  if (gate.kind == GatePhase::Kind::none) return;
  if (shell_flags(app)->quit_bookkeeping_done.exchange(true)) return;
  update::give_back_launch(state->paths.data_dir, context::kVersionText);
}

}  // namespace vostrel::shell
