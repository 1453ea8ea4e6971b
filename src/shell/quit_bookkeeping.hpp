// The update part of the quit: an orderly quit after the setup service has answered gives the
// start it counted back to the pending update record, once per process, so that starts which
// ended normally never add up to a rollback. A quit with the gate phase unknown leaves the count.
#pragma once

#include "platform/app/app.hpp"
#include "shell/gate_phase.hpp"

namespace vostrel::shell {

// `gate` is the gate state snapshot taken for this quit. Does nothing without the shell state (the
// bootstrap application) or while the phase is unknown; then, once per process, gives one start
// back when the record names the running version with a readable count. Write errors are ignored.
void settle_update_bookkeeping_at_quit(const platform::app::App& app, const GatePhase& gate);

}  // namespace vostrel::shell
