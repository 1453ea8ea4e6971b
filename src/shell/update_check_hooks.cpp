/*
 * Hands the update check two questions about the sidecar state as callbacks that hold it weakly,
 * so installing them does not extend its life; once it is gone, both answer false.
 */
#include "shell/update_check_hooks.hpp"

#include "update/update_check_task.hpp"

namespace vostrel::shell {

void install_shell_update_check_hooks(const platform::app::App& app, const std::shared_ptr<sidecar::SidecarState>& state,
                                      common::Clock* clock) {
  std::weak_ptr<sidecar::SidecarState> weak = state;
  update::UpdateCheckHooks hooks;
  hooks.sidecar_first_start_done = [weak] {
    auto s = weak.lock();
    return s && s->sidecar.first_start_done.load();
  };
  hooks.service_holds_update = [weak] {
    auto s = weak.lock();
    if (!s) return false;
    // A nonzero offer flag settles the answer without copying the approved version.
    return s->setup_status.update_offer_flag.load() != 0 ||
           sidecar::copy_approved_update_version(s->setup_status).has_value();
  };
  hooks.clock = clock;
  update::install_update_check_hooks(app, std::move(hooks));
}

}  // namespace vostrel::shell
