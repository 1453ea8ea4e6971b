// The update health thread: the shell's second worker thread. After a freshly installed version's
// first start it waits for the sidecar, asks the runtime about the new version once, and confirms
// the update or rolls it back.
#pragma once

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "sidecar/runtime_paths.hpp"

namespace vostrel::shell {

// What the thread owns, handed over by the setup step.
struct UpdateHealthInputs {
  sidecar::ShellPaths paths;
  // TODO(unbuilt): the pending update record as count_update_launch answered it at this start.
  common::Clock* clock = nullptr;  // none: the system clock
};

// The thread body; returns once it has decided.
void update_health_thread(platform::app::App app, UpdateHealthInputs inputs);

}  // namespace vostrel::shell
