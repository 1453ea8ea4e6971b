// The UI-secret worker: the shell's fourth worker thread. Every 500 ms it proves the loopback
// interfaces' servers and opens the gate of the pages that show them, renewing the UI secret.
#pragma once

#include <string>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "sidecar/runtime_paths.hpp"

namespace vostrel::shell {

// What the thread owns, handed over by the setup step.
struct UiGateInputs {
  sidecar::ShellPaths paths;
  std::string ui_secret;           // this start's first UI secret
  common::Clock* clock = nullptr;  // none: the system clock
};

// The thread body; runs for the life of the process.
void ui_gate_thread(platform::app::App app, UiGateInputs inputs);

}  // namespace vostrel::shell
