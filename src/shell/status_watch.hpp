// The status watch: the shell's fifth worker thread. It re-checks the runtime once, starts the
// sidecar and has the windows built, then makes a pass every 5 s: sidecar restart, the runtime's
// status, the tray texts and tooltip, the interfaces' health and the page of `main`.
#pragma once

#include <memory>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "shell/shell_windows.hpp"
#include "shell/start_apps.hpp"
#include "shell/tray_tooltip.hpp"
#include "sidecar/runtime_paths.hpp"

namespace vostrel::shell {

// What the thread owns, handed over by the setup step.
struct StatusWatchInputs {
  common::Path product_root;  // as the entry handed it, prefix kept
  sidecar::ShellPaths paths;
  common::Path voice_enabled_file;
  common::Path voice_status_file;
  WindowPlan plan;
  platform::app::MenuItemHandle status_item;
  platform::app::MenuItemHandle update_status_item;
  platform::app::MenuItemHandle wake_toggle_item;
  std::shared_ptr<TrayTooltipState> tooltip;
  RecheckRuntime recheck;
  MarkRuntimeCheckFailed mark;
  common::Clock* clock = nullptr;  // none: the system clock
};

// The thread body; runs for the life of the process.
void status_watch_thread(platform::app::App app, StatusWatchInputs inputs);

}  // namespace vostrel::shell
