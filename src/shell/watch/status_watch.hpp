// The status watch: the shell's supervising thread. It re-checks the runtime once, starts the
// sidecar and has the windows built, then makes a pass every 5 s: sidecar restart, the runtime's
// status, the tray texts and tooltip, the interfaces' health, the page of `main`, the locked
// arrangement and the wizard's close after a finished setup. It never touches a window itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "shell/state/gate_phase.hpp"
#include "shell/state/runtime_checks.hpp"
#include "shell/tray/tray_tooltip.hpp"
#include "shell/watch/service_health.hpp"
#include "shell/windows/main_page.hpp"
#include "shell/windows/shell_windows.hpp"
#include "sidecar/runtime_paths.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell {

struct ShellContext;
struct ShellState;

inline constexpr std::chrono::seconds kStatusPassPause{5};
inline constexpr std::chrono::seconds kVoiceFailureFreshness{10};
inline constexpr std::uint64_t kVoiceStatusCap = 64 * 1024;

inline constexpr std::string_view kStatusPrefix = "Status: ";
inline constexpr std::string_view kStatusChecking = "Status: Checking Vostrel files…";
inline constexpr std::string_view kStatusCheckFailedRestart =
    "Status: Vostrel files failed their check. Quit and open Vostrel again to repair them";
inline constexpr std::string_view kStatusCheckFailedNoSetup =
    "Status: Vostrel files failed their check; setup could not be opened";

inline constexpr std::string_view kLogMainDrawn = "main: the main screen is drawn";
inline constexpr std::string_view kLogMainNotDrawn = "main: the main screen is not drawn any more";
inline constexpr std::string_view kLogMainUndrawnMinute =
    "main: on the product page 60 s and the main screen not drawn yet; Setup stays open";
inline constexpr std::string_view kLogWizardCustomer = "wizard: left open, the customer opened it";
inline constexpr std::string_view kLogWizardProductPage = "wizard: left open, it shows a product page";
inline constexpr std::string_view kLogWizardNotHidden =
    "wizard: not hidden, the account locked or couldn't be verified meanwhile";
inline constexpr std::string_view kLogWizardHidden = "wizard: hidden, setup finished and the main screen drawn";
inline constexpr std::string_view kLogWizardNotOnScreen = "wizard: setup finished, its window was not on screen";

// What the thread owns, handed over by the setup step.
struct StatusWatchInputs {
  // The shell's context: the state (the sidecar, the phase), the wizard flags, the interfaces'
  // health, the UI-secret worker's port-taken flag and what routing needs.
  std::shared_ptr<ShellContext> context{};
  common::Path product_root;  // as the entry handed it, prefix kept
  sidecar::ShellPaths paths;
  common::Path voice_enabled_file;
  common::Path voice_status_file;
  WindowPlan plan;
  platform::app::MenuItemHandle status_item;
  platform::app::MenuItemHandle update_status_item;
  platform::app::MenuItemHandle wake_toggle_item;
  std::shared_ptr<TrayTooltipState> tooltip;
  RecheckRuntime recheck;
  MarkRuntimeCheckFailed mark;
  common::Clock* clock = nullptr;          // the passes' rules; none: the system clock
  common::Clock* command_clock = nullptr;  // the status command's 20 s limit; none: `clock`
  // Told when the runtime check fails; none: nobody (the bootstrap's tests of the watch alone).
  std::shared_ptr<update::UpdateRoad> update_road{};
};

// What the watch remembers from pass to pass.
struct StatusPassState {
  common::MonoTime passes_started_at{};
  common::MonoTime last_navigation_at{};
  MainPage last_page = MainPage::loading;
  bool drawn_last_pass = false;
  bool recovery_last_pass = false;
  bool locked_view = false;
  std::optional<common::MonoTime> port_taken_since{};
  HoldTimer undrawn_timer{};
  StatusSettling settling{};
  ServiceGraceMap grace{};
  // The runtime's status command has answered at least once (the answer settled).
  bool runtime_answered = false;
};

// What one pass chose, for the caller that steps the watch.
struct StatusPassResult {
  std::string raw_status{};
  std::string status_text{};  // after "Status: "
  MainPage chosen = MainPage::loading;
};

// What the watch's start did after a runtime check that failed; no pass follows any of them.
enum class FailedStart {
  restart_into_setup,  // the marker was written: the program restarts and the next start opens setup
  road_takes_over,     // a new version awaited its verdict: the update road rolls it back
  check_failed_page,   // no marker could be written: the page that says so is shown
  application_gone,    // the application had ended before the start: nothing was done
};

class StatusWatch {
 public:
  // Holds the application weakly: the start and each pass have it lent for their length (and do
  // nothing once it is gone).
  StatusWatch(platform::app::WeakApp app, StatusWatchInputs inputs);
  // The runtime check and what follows it: passed, the sidecar's first start and the windows;
  // failed, what was done instead.
  std::expected<void, FailedStart> start();
  // One pass, without the pause after it; a stop asked for on the token ends the runtime's status
  // command at once and the pass with it (nothing is set from a report that never came).
  StatusPassResult pass(std::stop_token stop = {});
  const StatusPassState& state() const { return state_; }
  common::Clock& clock() const { return *clock_; }

 private:
  void wizard_rule();
  void locked_arrangement(const GatePhase& phase);
  void set_item(const platform::app::MenuItemHandle& item, std::string text) const;

  platform::app::WeakApp weak_app_;
  std::optional<platform::app::App> app_;  // during the start and a pass only
  StatusWatchInputs in_;
  common::Clock* clock_;
  common::Clock* command_clock_;
  StatusPassState state_{};
};

// The thread body: the start, then a pass and 5 s until the stop is asked for (which ends the
// pause at once).
void status_watch_thread(platform::app::WeakApp app, StatusWatchInputs inputs, std::stop_token stop);

// A copy of the shell state's phase.
GatePhase read_last_phase(ShellState& state);
// `main` exists and answers that it is visible.
bool main_window_visible(const platform::app::App& app);
// A fresh failure report of the wake-word listener: "failed" true and a "heartbeat" within 10 s
// of now (either side).
bool voice_failure_is_fresh(const common::Path& voice_status_file, double now_unix_seconds);

}  // namespace vostrel::shell
