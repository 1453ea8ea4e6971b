/*
 * Decides whether a freshly installed version stays or is rolled back. A pending record that names
 * another version is simply dropped, and one with too many tries is rolled back at once. Otherwise
 * the check blocks its thread until the sidecar has started or the runtime check has failed, then
 * needs both the runtime command and the gate state to succeed. Passing removes the pending
 * record; failing goes to roll_back_update.
 */
#include "shell/update_health.hpp"

#include "common/event_log.hpp"
#include "context/app_config.hpp"
#include "shell/shell_flags.hpp"
#include "shell/shell_setup.hpp"
#include "shell/window_routing.hpp"
#include "sidecar/runtime_command.hpp"

namespace vostrel::shell {

namespace {

bool runtime_check_failed(const platform::app::App& app) { return shell_flags(app)->runtime_check_failed.load(); }

bool first_start_done(const platform::app::App& app) {
  auto state = shell_state(app);
  // A shell state that is not stored yet counts as not started, so the wait goes on.
  return state && state->sidecar.first_start_done.load();
}

}  // namespace

std::string passed_first_launch_line(std::string_view version) {
  return "update: " + std::string(version) + " passed its first-launch check";
}

void run_first_launch_check(const platform::app::App& app, const UpdateHealthInputs& inputs) {
  // 1.
  if (!inputs.pending) return;
  const update::PendingUpdate& record = *inputs.pending;
  const std::string running =
      inputs.running_version.empty() ? std::string(context::kVersionText) : inputs.running_version;
  common::Clock& clock = inputs.clock ? *inputs.clock : common::system_clock();
  // A clock given for the check alone also drives the command limit and the rollback, unless those
  // name their own.
  common::Clock& command_clock = inputs.command_clock ? *inputs.command_clock : clock;
  RollbackEnvironment rollback = inputs.rollback;
  if (!rollback.clock) rollback.clock = &clock;
  const auto log = rollback.log ? rollback.log : [](std::string_view line) { common::log_event(line); };
  const auto exit_application = inputs.exit_application ? inputs.exit_application : [app](int code) { app.exit(code); };
  const auto roll_back = [&] {
    // The exit is asked for only when the rollback reports true; on false this function just
    // returns.
    if (roll_back_update(app, inputs.paths, record.from, running, rollback)) exit_application(0);
  };

  // 2: the record of an install that did not take.
  if (record.to != running) {
    (void)update::remove_pending_update(inputs.paths.data_dir);
    // For example, a record for 1.3.0 found while 1.2.0 runs ends here, with no rollback.
    return;
  }
  // 3.
  if (record.tries >= update::kRollbackAtTries) {
    // The tries are used up, so the version gets no further wait or command.
    roll_back();
    return;
  }
  // 4: the sidecar's first start, or a runtime check that failed (no sidecar will come).
  while (!first_start_done(app) && !runtime_check_failed(app)) clock.sleep_for(kHealthLookPause);
  // 5-7.
  const common::MonoTime check_started = clock.monotonic_now();
  // Stays false when the runtime check failed, which skips the command and the gate wait and leads
  // straight to the rollback.
  bool passed = false;
  if (!runtime_check_failed(app)) {
    auto command = sidecar::runtime_cli_command(
        inputs.paths, {"update-health", "--version", running, "--wait", std::string(kHealthWaitArgument)});
    passed = sidecar::run_with_timeout(std::move(command), kHealthCommandLimit, command_clock).has_value();
  }
  // 8: the setup service seen answering the gate poll.
  if (passed) {
    const auto whole_seconds = [&] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - check_started);
    };
    // The window counts from before the command: a command that took 100 seconds leaves about 20
    // for the gate. After 125 seconds the loop is skipped and the single look below it decides.
    while (whole_seconds() < kGateWaitWindow) {
      if (gate_state_snapshot(app, clock).kind != GatePhase::Kind::none) break;
      clock.sleep_for(kHealthLookPause);
    }
    passed = gate_state_snapshot(app, clock).kind != GatePhase::Kind::none;
  }
  // 9.
  if (passed) {
    (void)update::remove_pending_update(inputs.paths.data_dir);
    log(passed_first_launch_line(running));
    return;
  }
  roll_back();
}

void update_health_thread(platform::app::App app, UpdateHealthInputs inputs) { run_first_launch_check(app, inputs); }

}  // namespace vostrel::shell
