// The one owner of an update's road, from the check to the verdict on the new version. It holds
// the road's named phase, the update that waits for the install, the pending record this start
// counted, the once-per-process guards (one check at a time, the quit's give-back, the rollback)
// and the time the last check began; it runs the check, the install, the first-launch health
// check and the rollback. The program around it (the sidecar, the windows, the tray, the runtime
// commands, the application's restart and exit) is reached only through the callbacks below, which
// the shell wires once: the shell itself only hands events to the road.
//
// Phases: idle -> checking -> ready (or back to idle) -> installing (then the process ends or
// restarts); at a start counted in the pending record: awaiting first launch -> confirmed, or
// rolling back (the restore takes over and the process ends, or the new version runs on: idle).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/process.hpp"
#include "platform/process_run.hpp"
#include "update/check_download.hpp"
#include "update/installer_launch.hpp"
#include "update/pending_update.hpp"
#include "update/ready_update.hpp"
#include "update/updater/component.hpp"

namespace vostrel::update {

enum class RoadPhase { idle, checking, ready, installing, awaiting_first_launch, confirmed, rolling_back };
std::string_view road_phase_name(RoadPhase phase);

// What a rollback came to. Only a started restore hands the process over: its caller ends the
// process with 0 at once. In every other case the new version runs on.
enum class RollbackOutcome {
  restore_started,     // the restore helper runs and waits for this process to end
  ran_before,          // a rollback ran earlier in this process: nothing was done
  no_program_folder,   // the program is unknown or runs from no marked program folder of ours
  nothing_kept,        // no kept copy of the earlier version (or one on the far side of a link)
  helper_not_started,  // the restore helper could not start: the program was restarted
};

// Who acts on a failed runtime check of the status watch.
enum class FailedCheckTaker {
  status_watch,  // no new version awaits its verdict: the watch goes on as it does for any start
  road,          // the failure is a new version's failed first launch: the road rolls it back and ends
                 // or restarts the program itself
};

inline constexpr const char* kCheckForUpdatesText = "Check for updates…";
inline constexpr const char* kUpdatesNotAvailableText = "Updates not available in this version";
inline constexpr const char* kCheckingForUpdatesText = "Checking for updates…";
inline constexpr const char* kNoUpdateAvailableText = "No update available";
inline constexpr const char* kUpdateReadyText = "Update ready";
inline constexpr const char* kUpdateCheckFailedText = "Update check failed";

inline constexpr std::chrono::seconds kHealthLookPause{1};
inline constexpr std::string_view kHealthWaitArgument = "120";
inline constexpr std::chrono::seconds kHealthCommandLimit{130};
inline constexpr std::chrono::seconds kGateWaitWindow{120};
inline constexpr std::string_view kMarkBadFlag = "--mark-bad";
inline constexpr std::chrono::seconds kMarkBadLimit{20};
inline constexpr std::string_view kLogNothingKept = "update: nothing kept to restore";

// "update: {version} passed its first-launch check"
std::string passed_first_launch_line(std::string_view version);
// "Vostrel {running} did not start properly and {from} could only be partly put back. ...": what
// the restore helper shows when its restore fails.
std::string partly_put_back_warning(std::string_view running, std::string_view from);
// "Vostrel {running} did not start properly and {from} could not be put back. ...": shown when
// nothing could be restored.
std::string not_put_back_warning(std::string_view running, std::string_view from);
// "update: {running} failed its first-launch check; restoring {from}"
std::string rollback_log_line(std::string_view running, std::string_view from);
// "update: told the person: {warning}"
std::string told_the_person_line(std::string_view warning);

// The tray item the check writes its texts to. Each call returns once the change is made.
class UpdateCheckItem {
 public:
  virtual ~UpdateCheckItem() = default;
  virtual void set_text(const std::string& text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

using StartDetached = std::function<common::IoResult<pid_t>(const std::string& program, const std::vector<std::string>&,
                                                            const std::vector<platform::EnvVar>&)>;

// What the road needs from its first moment; every member but the program, the command clock and
// the defaults below must be given (make refuses otherwise).
struct RoadSteps {
  // One line to the event log.
  std::function<void(std::string_view)> log;
  // Starts the program anew (the platform's restart; it does not come back in the program).
  std::function<void()> restart;
  // Ends the application in order with the code (the health check's end after a restore).
  std::function<void(int)> exit_application;
  // Starts a program detached (own session, null streams, these variables over the environment).
  StartDetached start_detached;
  // The running program file; empty when the system could not tell it (then nothing is installed
  // or restored, and the person is not told through the helper beside it).
  common::Path program;
  // Pauses, the gate wait and the check's start times.
  common::Clock* clock = nullptr;
  // The limits of the runtime commands; none: the clock above.
  common::Clock* command_clock = nullptr;
  // The check's network and package cap (the program keeps the defaults) and the installer launch.
  UpdateNetwork network{};
  std::uint64_t package_cap = kPackageSizeCap;
  LaunchEnvironment launch{};
};

// What the road reaches of the shell once the shell's state exists; every member must be given.
struct ShellReach {
  // The status watch has made the sidecar's first start in this process.
  std::function<bool()> sidecar_first_start_done;
  // The setup service holds the offer of an update or has approved a version.
  ServiceHoldsUpdate service_holds_update;
  // The sidecar's quit sequence, run to its end.
  std::function<void()> stop_sidecar;
  // Runs a command of the runtime's supervisor with the limit (on the command clock) to its end
  // with code 0, or says why it did not get there; a stop asked for on the token kills it at once.
  std::function<std::expected<void, platform::RunFailure>(const std::vector<std::string>& args,
                                                          std::chrono::seconds limit, std::stop_token stop)>
      run_runtime_command;
  // The gate state snapshot knows a phase (a verified answer; "done" only while fresh).
  std::function<bool()> gate_state_known;
};

struct RoadSettings {
  common::Path app_data;
  // The running version (the application's own).
  std::string running_version;
  // The updater component's host; none: updates are not available in this build.
  std::shared_ptr<const updater::UpdaterHost> updater{};
};

class UpdateRoad : public std::enable_shared_from_this<UpdateRoad> {
 public:
  // A missing step is an error here, not a silent no-op later.
  static std::expected<std::shared_ptr<UpdateRoad>, std::string> make(RoadSettings settings, RoadSteps steps);
  // Once, when the shell's state exists; a missing member is an error.
  std::expected<void, std::string> attach_shell(ShellReach reach);

  RoadPhase phase() const;
  const common::Path& app_data() const { return settings_.app_data; }
  const std::string& running_version() const { return settings_.running_version; }

  // --- the start (the shell's setup step, before any secret or window) ---------------------------
  // Counts this start in the pending record; when the count says roll back now, rolls back and
  // answers what the rollback came to (a started restore: the process must end at once, with no
  // quit sequence); none when no rollback was due.
  std::optional<RollbackOutcome> count_this_start();
  // The record as this start counted it.
  const std::optional<PendingUpdate>& counted_record() const { return counted_; }
  // An earlier restore that did not finish: its note is logged once, then let go.
  void report_unfinished_restore();

  // --- the check -----------------------------------------------------------------------------------
  // The public key of the vetted updater settings, or none when updates are not available here.
  std::optional<std::string> vetted_updater_key() const;
  // ("Check for updates…", enabled) when the settings pass the vetting, else the not-available
  // text, disabled.
  std::pair<std::string, bool> check_item_text() const;
  std::optional<std::string> ready_version() const { return ready_.version(); }
  ReadyUpdate& ready() { return ready_; }
  bool check_running() const { return check_running_.load(); }
  std::optional<common::WallTime> last_check() const;
  // One check to its end on the calling thread: nothing before the sidecar's first start; one at a
  // time; the item's texts per outcome; a staged update waits in ready(). When this user cannot
  // replace the program's own folder, nothing is fetched: the item and the event log (once, until a
  // check finds the folder replaceable again) say which folder needs write access, and an update
  // that waited is let go.
  void run_check(UpdateCheckItem& item);
  // The same on a thread of its own, never waited for.
  void start_check(std::shared_ptr<UpdateCheckItem> item);
  // "Updates need write access to <folder>" while the last check found the program folder not
  // replaceable; none otherwise.
  std::optional<std::string> write_access_needed() const;
  // What the item says when no update waits and no check runs: the sentence above, else "Check for
  // updates…".
  std::string idle_check_text() const;
  // A check asked for before the program may run one (the setup service has not yet said that the
  // account is open and the runtime is well): kept until the port watch starts it.
  void ask_for_check() { check_asked_.store(true); }
  bool check_asked() const { return check_asked_.load(); }
  bool take_check_asked() { return check_asked_.exchange(false); }

  // --- the install ---------------------------------------------------------------------------------
  // Takes the waiting update out and installs it; nothing waiting: returns. An install that did
  // not happen removes the pending record and logs the line; then, in every case, the restart.
  void install_ready();
  void start_install();

  // --- the first launch of a new version ----------------------------------------------------------
  // Confirms the counted record's version or rolls it back (runs until it has decided). A stop
  // asked for while it waits ends it without a verdict: the record stays as this start counted it.
  void first_launch_check(std::stop_token stop = {});
  // The status watch's runtime check failed (after it tried to leave its marker). The road takes
  // the failure over when a new version awaits its verdict, which is now a rollback; the road then
  // ends or restarts the program itself (the watch posts no restart of its own).
  FailedCheckTaker runtime_check_failed(bool marker_written);
  bool runtime_check_failed_seen() const { return runtime_check_failed_.load(); }

  // --- the rollback --------------------------------------------------------------------------------
  // At most once per process. A started restore: the caller must end the process with 0 at once.
  // Otherwise nothing is restored and the new version runs on; a helper that cannot be started
  // restarts the program (should the restart return, that is the answer).
  RollbackOutcome roll_back(std::string_view from);

  // --- the quit ------------------------------------------------------------------------------------
  // Once per process, and only while the gate state is known: gives this start back to the record.
  void settle_at_quit(bool gate_state_known);

 private:
  UpdateRoad(RoadSettings settings, RoadSteps steps);
  void set_phase(RoadPhase phase);
  // Leaves `from` only for `to` (a verdict or a check ending).
  void move_phase(RoadPhase from, RoadPhase to);
  std::shared_ptr<const ShellReach> reach() const;
  common::Clock& clock() const { return *steps_.clock; }
  common::Clock& command_clock() const { return steps_.command_clock ? *steps_.command_clock : *steps_.clock; }

  RoadSettings settings_;
  RoadSteps steps_;
  mutable std::mutex reach_mutex_;
  std::shared_ptr<const ShellReach> reach_;

  mutable std::mutex phase_mutex_;
  RoadPhase phase_ = RoadPhase::idle;

  ReadyUpdate ready_;
  std::optional<PendingUpdate> counted_;
  std::atomic<bool> check_running_{false};
  std::atomic<bool> check_asked_{false};
  mutable std::mutex write_access_mutex_;
  std::optional<std::string> write_access_needed_;
  std::optional<std::string> write_access_logged_;
  mutable std::mutex last_check_mutex_;
  std::optional<common::WallTime> last_check_;
  std::atomic<bool> quit_bookkeeping_done_{false};
  std::atomic<bool> rollback_done_{false};
  std::atomic<bool> runtime_check_failed_{false};
  std::atomic<bool> restart_after_verdict_{false};
};

}  // namespace vostrel::update
