// What the update check reads of the shell: whether the status watch has made the sidecar's first
// start, and whether the setup service already holds an update (its offer, or an approved
// version). Installed once by the setup step, before the tray or the port watch can start a check.
#pragma once

#include <memory>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "sidecar/sidecar_life.hpp"

namespace vostrel::shell {

// The shell's hooks for the update check, reading `state`; `clock` (none: the system clock) is
// the one the check notes its start on, the same the port watch judges the next check by.
void install_shell_update_check_hooks(const platform::app::App& app, const std::shared_ptr<sidecar::SidecarState>& state,
                                      common::Clock* clock);

}  // namespace vostrel::shell
