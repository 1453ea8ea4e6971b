// The first-launch health check of a freshly installed version: a member of the update road.
#include "update/update_road.hpp"

namespace vostrel::update {

namespace {

// Why a new version did not pass its first launch.
enum class HealthFailure {
  runtime_check_failed,   // the status watch's runtime check failed: no sidecar will come
  health_command_failed,  // the runtime's own health check did not end with 0 within its limit
  gate_not_answering,     // the setup service was not seen answering the gate poll within the window
  stopped,                // the application ends first: no verdict is given
};

// The runtime's own health check of the running version, then the setup service seen answering the
// gate poll; shell is null only when no sidecar will come.
std::expected<void, HealthFailure> runtime_health(const ShellReach* shell, bool runtime_check_failed,
                                                  common::Clock& clock, const std::string& running,
                                                  std::stop_token stop) {
  if (runtime_check_failed || !shell) return std::unexpected(HealthFailure::runtime_check_failed);
  const common::MonoTime check_started = clock.monotonic_now();
  if (!shell->run_runtime_command({"update-health", "--version", running, "--wait", std::string(kHealthWaitArgument)},
                                  kHealthCommandLimit, stop))
    return std::unexpected(HealthFailure::health_command_failed);
  const auto whole_seconds = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - check_started);
  };
  while (whole_seconds() < kGateWaitWindow) {
    if (shell->gate_state_known()) break;
    if (!clock.sleep_unless_stopped(kHealthLookPause, stop)) return std::unexpected(HealthFailure::stopped);
  }
  if (!shell->gate_state_known()) return std::unexpected(HealthFailure::gate_not_answering);
  return {};
}

}  // namespace

std::string passed_first_launch_line(std::string_view version) {
  return "update: " + std::string(version) + " passed its first-launch check";
}

void UpdateRoad::first_launch_check(std::stop_token stop) {
  // Only a start counted in the pending record is checked.
  if (!counted_) return;
  const PendingUpdate record = *counted_;
  const std::string& running = settings_.running_version;
  const auto roll_back_and_end = [&] {
    if (roll_back(record.from) == RollbackOutcome::restore_started) {
      steps_.exit_application(0);
    } else if (restart_after_verdict_.load()) {
      // A runtime check that failed had left its marker: the next start opens setup.
      steps_.restart();
    }
  };
  // The record of an install that did not take.
  if (record.to != running) {
    (void)remove_pending_update(settings_.app_data);
    return;
  }
  // The new version has been started too often without passing: back to the kept copy.
  if (record.tries >= kRollbackAtTries) {
    roll_back_and_end();
    return;
  }
  // The sidecar's first start, or a runtime check that failed (no sidecar will come).
  const auto started = [this] {
    auto shell = reach();
    return shell && shell->sidecar_first_start_done();
  };
  while (!started() && !runtime_check_failed_.load())
    if (!clock().sleep_unless_stopped(kHealthLookPause, stop)) return;
  auto shell = reach();
  auto health = runtime_health(shell.get(), runtime_check_failed_.load(), clock(), running, stop);
  // The application ended meanwhile: its quit stopped the sidecar under the runtime's own check,
  // so what the check answered says nothing of the new version. No verdict is given.
  if (stop.stop_requested()) return;
  if (!health) {
    roll_back_and_end();
    return;
  }
  // Passed: the pending record goes and the pass is logged.
  (void)remove_pending_update(settings_.app_data);
  move_phase(RoadPhase::awaiting_first_launch, RoadPhase::confirmed);
  steps_.log(passed_first_launch_line(running));
}

FailedCheckTaker UpdateRoad::runtime_check_failed(bool marker_written) {
  // Set before the phase is read: a first-launch check that waits sees it on its next look.
  restart_after_verdict_.store(marker_written);
  runtime_check_failed_.store(true);
  if (phase() == RoadPhase::awaiting_first_launch && counted_ && counted_->to == settings_.running_version)
    return FailedCheckTaker::road;
  return FailedCheckTaker::status_watch;
}

}  // namespace vostrel::update
