// The UI-secret worker: the shell's fourth worker thread. Every 500 ms it proves the loopback
// interfaces' servers and opens the gate of the pages that show them, renewing the UI secret.
#pragma once

#include <memory>
#include <stop_token>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "sidecar/runtime_paths.hpp"
#include "sidecar/ui_secret.hpp"

namespace vostrel::shell {

struct ShellContext;

// What the thread owns, handed over by the setup step.
struct UiGateInputs {
  // The shell's context: the worker's streak and port-taken flag, the windows' open time, the state.
  std::shared_ptr<ShellContext> context{};
  sidecar::ShellPaths paths;
  // The secret's owner (the shell state's): the worker asks it for the current secret and has it
  // renewed; it keeps no copy of its own.
  std::shared_ptr<sidecar::UiSecret> ui_secret;
  common::Clock* clock = nullptr;  // none: the system clock
};

// The thread body: runs until the stop is asked for (which ends its pause at once). It holds the
// application weakly (the worker's hooks have it for a call at a time).
void ui_gate_thread(platform::app::WeakApp app, UiGateInputs inputs, std::stop_token stop);

}  // namespace vostrel::shell
