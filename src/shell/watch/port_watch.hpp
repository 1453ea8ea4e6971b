// The port watch: the shell's third worker thread and its steady conversation with the setup
// service. A pass asks the service for its gate state, keeps the shell's phase (with its done
// marker and the race against hidden-window reports), locks and replays windows, starts the quick
// unlock, the automatic update check, the ready report and the install of an approved update, and
// keeps the tray items `update-check`, `open` and `dashboard` in step; then it parks up to 5 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/gate_phase.hpp"
#include "sidecar/runtime_paths.hpp"
#include "sidecar/signed_client.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell {

struct ShellContext;

inline constexpr std::string_view kGatePath = "/api/gate";
inline constexpr std::string_view kUpdateReadyPath = "/api/update/ready";
inline constexpr std::chrono::milliseconds kGateRequestLimit{5'000};
inline constexpr std::chrono::milliseconds kReadyReportLimit{10'000};
inline constexpr std::chrono::seconds kPortWatchPause{5};
// A done marker without a newer trusted answer is kept this long (exactly this long still counts).
inline constexpr std::chrono::seconds kDoneKeptFor{30};
inline constexpr std::chrono::seconds kReadyReportSpacing{60};
// The automatic update check starts again this long of wall-clock time after the last one began.
inline constexpr std::chrono::seconds kAutomaticCheckSpacing{21'600};

inline constexpr std::string_view kSignInText = "Sign in…";
inline constexpr std::string_view kUpdateReadyInBackgroundText = "Update ready — open Vostrel to install";

// What the thread owns, handed over by the setup step.
struct PortWatchInputs {
  // The shell's context: the state with its phase, the hidden-window reports, the routing's
  // remembered request, the quick unlock and the wake of the pause.
  std::shared_ptr<ShellContext> context{};
  common::Path app_data;
  std::string wizard_secret;
  sidecar::ShellPaths paths;
  platform::app::MenuItemHandle update_check_item;
  platform::app::MenuItemHandle open_item;
  platform::app::MenuItemHandle dashboard_item;
  bool port_held_at_start = false;
  common::Clock* clock = nullptr;  // none: the system clock
  // The setup service's port; tests point the watch at a service of their own.
  std::uint16_t port = sidecar::kSetupServicePort;
  // What the watch starts; none: the context's quick unlock (and, below, the road's install thread).
  std::function<void(const platform::app::App&)> start_quick_unlock{};
  // The update road: the automatic check, the waiting update and the install on approval; none:
  // the one the shell state holds.
  std::shared_ptr<update::UpdateRoad> update_road{};
  std::function<void()> start_install{};
};

// What the watch keeps from pass to pass.
struct PortWatchMemory {
  bool probe = false;                 // starts as the setup's probe result
  common::MonoTime last_answer_at{};  // the last gate answer with a phase; the thread's start
  std::optional<common::MonoTime> last_ready_report{};
  std::optional<std::string> install_started_for{};
  bool ready_in_background = false;  // the `update-check` text state
  bool told_to_open = false;         // a kept check request was answered with the locked account's hint
  bool offered_last_pass = false;
  std::optional<sidecar::LockCode> shown_lock_code{};
};

class PortWatch {
 public:
  // Holds the application weakly: each pass has it lent for its length.
  PortWatch(platform::app::WeakApp app, PortWatchInputs inputs);
  // One pass, without the park after it. Answers the gate request's outcome as the phase rules
  // counted it (no answer once the application is gone).
  sidecar::SetupServiceOutcome pass();
  const PortWatchMemory& memory() const { return memory_; }
  common::Clock& clock() const { return *clock_; }
  ShellContext& context() const { return *in_.context; }

 private:
  sidecar::LockCode lock_code() const;
  void account_check();
  GatePhase store_phase(const sidecar::SetupServiceOutcome& outcome, std::uint64_t events_before);
  void act_on_phase();
  void automatic_update_check();
  void ready_report(const std::optional<std::string>& ready);
  void update_offer();
  void update_check_text(const std::optional<std::string>& ready);
  void install(const std::optional<std::string>& ready);
  void account_items();
  sidecar::ExchangeEnv exchange_env() const;

  platform::app::WeakApp weak_app_;
  std::optional<platform::app::App> app_;  // during a pass only
  PortWatchInputs in_;
  common::Clock* clock_;
  std::shared_ptr<ShellState> state_;
  PortWatchMemory memory_{};
};

// The phase rules of one gate outcome: a phase answer names the new phase ("done" the marker);
// without one a done marker stays while the last answer is at most 30 s old (no answer) or goes
// at once (a refused answer); a text and none stay.
GatePhase next_gate_phase(const GatePhase& stored, const sidecar::SetupServiceOutcome& outcome,
                          std::chrono::nanoseconds since_last_answer);

// The thread body: registers itself for the quick unlock's wake, then a pass and a park of up to
// 5 s until the stop is asked for (which ends the park at once).
void port_watch(platform::app::WeakApp app, PortWatchInputs inputs, std::stop_token stop);

}  // namespace vostrel::shell
