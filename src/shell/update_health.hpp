// The update health thread: the shell's second worker thread. After a freshly installed version's
// first start it waits for the sidecar (or a failed runtime check), asks the runtime once whether
// it accepts the new version, waits for the setup service to answer the gate poll, and confirms
// the update or rolls it back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "shell/update_rollback.hpp"
#include "sidecar/runtime_paths.hpp"
#include "update/pending_update.hpp"

namespace vostrel::shell {

inline constexpr std::chrono::seconds kHealthLookPause{1};
inline constexpr std::string_view kHealthWaitArgument = "120";
inline constexpr std::chrono::seconds kHealthCommandLimit{130};
inline constexpr std::chrono::seconds kGateWaitWindow{120};

// "update: {version} passed its first-launch check"
std::string passed_first_launch_line(std::string_view version);

// What the thread owns, handed over by the setup step.
struct UpdateHealthInputs {
  sidecar::ShellPaths paths;
  // The pending update record as count_update_launch answered it at this start, or none.
  std::optional<update::PendingUpdate> pending;
  // The pauses and the gate wait; none: the system clock.
  common::Clock* clock = nullptr;
  // The limit of the runtime command "update-health"; none: the clock above.
  common::Clock* command_clock = nullptr;
  // The running version; empty: the application's own.
  std::string running_version{};
  // The rollback's surroundings (its log is also the log of the passed line).
  RollbackEnvironment rollback{};
  // Ends the application in order with the code; empty: the application's exit.
  std::function<void(int)> exit_application{};
};

// The check itself; returns once it has decided (or, after a rollback that started the restore,
// once it has asked the application to end with 0).
void run_first_launch_check(const platform::app::App& app, const UpdateHealthInputs& inputs);

// The thread body.
void update_health_thread(platform::app::App app, UpdateHealthInputs inputs);

}  // namespace vostrel::shell
