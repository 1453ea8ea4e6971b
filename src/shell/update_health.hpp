// The update health thread: the shell's second worker thread. After a freshly installed version's
// first start it waits for the sidecar, asks the runtime about the new version once, and confirms
// the update or rolls it back.
#pragma once

#include <optional>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "sidecar/runtime_paths.hpp"
#include "update/pending_update.hpp"

namespace vostrel::shell {

// What the thread owns, handed over by the setup step.
struct UpdateHealthInputs {
  sidecar::ShellPaths paths;
  // The pending update record as count_update_launch answered it at this start, or none.
  std::optional<update::PendingUpdate> pending;
  common::Clock* clock = nullptr;  // none: the system clock
};

// The thread body; returns once it has decided.
void update_health_thread(platform::app::App app, UpdateHealthInputs inputs);

}  // namespace vostrel::shell
