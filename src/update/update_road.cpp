#include "update/update_road.hpp"

#include "common/thread.hpp"
#include "update/settings_vetting.hpp"
#include "update/update_install.hpp"

namespace vostrel::update {

namespace {

// Clears the running mark however the check ends, a panic included; `release` clears it early.
struct RunningMark {
  std::atomic<bool>& running;
  bool held = true;
  void release() {
    if (std::exchange(held, false)) running.store(false);
  }
  ~RunningMark() { release(); }
};

}  // namespace

std::string_view road_phase_name(RoadPhase phase) {
  switch (phase) {
    case RoadPhase::idle: return "idle";
    case RoadPhase::checking: return "checking";
    case RoadPhase::ready: return "ready";
    case RoadPhase::installing: return "installing";
    case RoadPhase::awaiting_first_launch: return "awaiting first launch";
    case RoadPhase::confirmed: return "confirmed";
    case RoadPhase::rolling_back: return "rolling back";
  }
  return "idle";
}

UpdateRoad::UpdateRoad(RoadSettings settings, RoadSteps steps)
    : settings_(std::move(settings)), steps_(std::move(steps)) {}

std::expected<std::shared_ptr<UpdateRoad>, std::string> UpdateRoad::make(RoadSettings settings, RoadSteps steps) {
  const std::pair<bool, const char*> required[] = {
      {static_cast<bool>(steps.log), "log"},
      {static_cast<bool>(steps.restart), "restart"},
      {static_cast<bool>(steps.exit_application), "exit_application"},
      {static_cast<bool>(steps.start_detached), "start_detached"},
      {steps.clock != nullptr, "clock"},
      {!settings.app_data.empty(), "app_data"},
  };
  for (const auto& [given, name] : required)
    if (!given) return std::unexpected(std::string("the update road lacks its step ") + name);
  return std::shared_ptr<UpdateRoad>(new UpdateRoad(std::move(settings), std::move(steps)));
}

std::expected<void, std::string> UpdateRoad::attach_shell(ShellReach reach) {
  const std::pair<bool, const char*> required[] = {
      {static_cast<bool>(reach.sidecar_first_start_done), "sidecar_first_start_done"},
      {static_cast<bool>(reach.service_holds_update), "service_holds_update"},
      {static_cast<bool>(reach.stop_sidecar), "stop_sidecar"},
      {static_cast<bool>(reach.run_runtime_command), "run_runtime_command"},
      {static_cast<bool>(reach.gate_state_known), "gate_state_known"},
  };
  for (const auto& [given, name] : required)
    if (!given) return std::unexpected(std::string("the update road lacks the shell's ") + name);
  std::lock_guard lock(reach_mutex_);
  if (reach_) return std::unexpected(std::string("the update road is attached to the shell already"));
  reach_ = std::make_shared<const ShellReach>(std::move(reach));
  return {};
}

std::shared_ptr<const ShellReach> UpdateRoad::reach() const {
  std::lock_guard lock(reach_mutex_);
  return reach_;
}

RoadPhase UpdateRoad::phase() const {
  std::lock_guard lock(phase_mutex_);
  return phase_;
}

void UpdateRoad::set_phase(RoadPhase phase) {
  std::lock_guard lock(phase_mutex_);
  phase_ = phase;
}

void UpdateRoad::move_phase(RoadPhase from, RoadPhase to) {
  std::lock_guard lock(phase_mutex_);
  if (phase_ == from) phase_ = to;
}

// --- the start -----------------------------------------------------------------------------------

std::optional<RollbackOutcome> UpdateRoad::count_this_start() {
  counted_ = count_update_launch(settings_.app_data, settings_.running_version);
  if (!counted_ || counted_->to != settings_.running_version) return std::nullopt;
  set_phase(RoadPhase::awaiting_first_launch);
  if (!rollback_due(counted_, settings_.running_version)) return std::nullopt;
  return roll_back(counted_->from);
}

// --- the check -----------------------------------------------------------------------------------

std::optional<std::string> UpdateRoad::vetted_updater_key() const {
  if (!settings_.updater) return std::nullopt;
  return read_updater_config(settings_.updater->settings_json, false);
}

std::pair<std::string, bool> UpdateRoad::check_item_text() const {
  if (vetted_updater_key()) return {kCheckForUpdatesText, true};
  return {kUpdatesNotAvailableText, false};
}

std::optional<common::WallTime> UpdateRoad::last_check() const {
  std::lock_guard lock(last_check_mutex_);
  return last_check_;
}

void UpdateRoad::run_check(UpdateCheckItem& item) {
  // Nothing before the sidecar's first start in this process.
  auto shell = reach();
  if (!shell || !shell->sidecar_first_start_done()) return;
  // Without a vetted updater key updates are not available: the item says so and is disabled.
  if (!vetted_updater_key()) {
    item.set_text(kUpdatesNotAvailableText);
    item.set_enabled(false);
    return;
  }
  // One check at a time: a click while one runs does nothing. The check's time is noted and the
  // phase becomes checking.
  if (check_running_.exchange(true)) return;
  RunningMark mark{check_running_};
  {
    std::lock_guard lock(last_check_mutex_);
    last_check_ = clock().wall_now();
  }
  move_phase(RoadPhase::idle, RoadPhase::checking);
  move_phase(RoadPhase::ready, RoadPhase::checking);
  move_phase(RoadPhase::confirmed, RoadPhase::checking);
  // An update this user cannot put in place is neither fetched nor offered: an install would only
  // fail and start the installed version again. What waited is let go, so nothing is reported to
  // the setup service or installed; the next check looks at the folder again.
  if (auto problem = program_folder_problem(steps_.program)) {
    const std::string text = write_access_text(problem->folder);
    const std::string line = write_access_log_line(*problem);
    bool log_it = false;
    {
      std::lock_guard lock(write_access_mutex_);
      write_access_needed_ = text;
      log_it = write_access_logged_ != line;
      write_access_logged_ = line;
    }
    if (log_it) steps_.log(line);
    (void)ready_.take();
    item.set_text(text);
    move_phase(RoadPhase::checking, RoadPhase::idle);
    mark.release();
    item.set_enabled(true);
    return;
  }
  {
    std::lock_guard lock(write_access_mutex_);
    write_access_needed_.reset();
    write_access_logged_.reset();
  }
  // The item says a check runs; the updater checks and downloads what it finds.
  item.set_text(kCheckingForUpdatesText);
  CheckOutcome outcome = updater::make_error(updater::UpdaterErrorKind::NoEndpoints);
  std::optional<updater::Updater> updater = updater::shell_updater(*settings_.updater);
  if (updater) {
    CheckEnvironment env{steps_.network, &ready_, shell->service_holds_update, steps_.package_cap};
    env.network.clock = &clock();
    outcome = check_and_download_update(*updater, settings_.app_data, env);
  }
  // The error of a failed check is neither shown nor logged.
  if (std::holds_alternative<updater::UpdaterError>(outcome)) {
    item.set_text(kUpdateCheckFailedText);
  } else if (std::holds_alternative<NoUpdate>(outcome)) {
    item.set_text(ready_.version() ? kUpdateReadyText : kNoUpdateAvailableText);
  } else {
    ready_.store(std::move(std::get<ReadyUpdateRecord>(outcome)));
    item.set_text(kUpdateReadyText);
  }
  move_phase(RoadPhase::checking, ready_.version() ? RoadPhase::ready : RoadPhase::idle);
  // The check is over before the item can be clicked again, so that click starts a new one.
  mark.release();
  item.set_enabled(true);
}

void UpdateRoad::start_check(std::shared_ptr<UpdateCheckItem> item) {
  common::spawn_detached("update-check",
                         [road = shared_from_this(), item = std::move(item)] { road->run_check(*item); });
}

std::optional<std::string> UpdateRoad::write_access_needed() const {
  std::lock_guard lock(write_access_mutex_);
  return write_access_needed_;
}

std::string UpdateRoad::idle_check_text() const {
  if (auto text = write_access_needed()) return *text;
  return kCheckForUpdatesText;
}

// --- the install ---------------------------------------------------------------------------------

void UpdateRoad::install_ready() {
  auto record = ready_.take();
  if (!record) return;
  set_phase(RoadPhase::installing);
  auto shell = reach();
  InstallSteps install;
  if (shell) install.stop_sidecar = shell->stop_sidecar;
  install.restart = steps_.restart;
  install.program = steps_.program;
  install.log = steps_.log;
  install.launch = steps_.launch;
  if (!install_staged_update(*record, settings_.running_version, settings_.app_data, install)) {
    (void)remove_pending_update(settings_.app_data);
    steps_.log(kInstallDidNotHappen);
  }
  steps_.restart();
}

void UpdateRoad::start_install() {
  common::spawn_detached("update-install", [road = shared_from_this()] { road->install_ready(); });
}

// --- the quit ------------------------------------------------------------------------------------

void UpdateRoad::settle_at_quit(bool gate_state_known) {
  // Unknown: a later quit call may still do it, so the flag is not taken.
  if (!gate_state_known) return;
  if (quit_bookkeeping_done_.exchange(true)) return;
  // A start that cannot be given back counts against the new version: nothing else to do.
  (void)give_back_launch(settings_.app_data, settings_.running_version);
}

}  // namespace vostrel::update
