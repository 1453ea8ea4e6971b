// The port watch: the shell's third worker thread. A round and then a pause of up to 5 s: it
// probes the setup service's port, asks it for the gate state, reports a ready update, starts
// the quick unlock and keeps the tray items `update-check`, `open` and `dashboard` current.
#pragma once

#include <string>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "sidecar/runtime_paths.hpp"

namespace vostrel::shell {

// What the thread owns, handed over by the setup step.
struct PortWatchInputs {
  common::Path app_data;
  std::string wizard_secret;
  sidecar::ShellPaths paths;
  platform::app::MenuItemHandle update_check_item;
  platform::app::MenuItemHandle open_item;
  platform::app::MenuItemHandle dashboard_item;
  bool port_held_at_start = false;
  common::Clock* clock = nullptr;  // none: the system clock
};

// The thread body; runs for the life of the process.
void port_watch(platform::app::App app, PortWatchInputs inputs);

}  // namespace vostrel::shell
