// Window routing by label: every request to see a shell window names a label, and the setup
// service's phase, as the shell last saw it, decides which window comes forward. While the account
// is not open the wizard (also the sign-in and lock screen) stands in for `main` and `dashboard`;
// while it runs in the background the request is remembered and a quick unlock starts; the
// dashboard is built here, on demand, only on a fresh "done" with its interface healthy. Also the
// lock arrangement, the hide-on-idle action, the wizard page check and two window readers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "shell/state/gate_phase.hpp"

namespace vostrel::shell {

struct ShellState;
struct ShellContext;

inline constexpr std::string_view kDashboardLabel = "dashboard";
inline constexpr std::string_view kDashboardUrl = "http://127.0.0.1:5174/";
inline constexpr std::string_view kDashboardTitle = "Vostrel dashboard";
inline constexpr platform::app::LogicalSize kDashboardWant{1280, 800};
inline constexpr std::string_view kBackgroundPhase = "background";
// How long a "done" answer is believed without a newer one (exactly this long still counts).
inline constexpr std::chrono::seconds kDoneTrustedFor{10};

inline constexpr std::string_view kLogWizardForQuickUnlock =
    "wizard: Setup shown for a quick unlock; it closes itself again after the unlock";
inline constexpr std::string_view kLogWizardLockedAfterSetup =
    "wizard: locked after setup finished; Setup closes itself again after the next setup";

// The routing's own state, held by the shell's context. The wizard flags it clears are the
// context's one pair (ShellFlags), which the status watch sets.
struct RoutingState {
  // The last window asked for while the phase was "background"; replayed once it is done.
  std::mutex remembered_mutex;
  std::optional<std::string> remembered_window_request;
};

// Reads and clears the remembered request (the port watch, when the phase has become done).
std::optional<std::string> take_remembered_window_request(ShellContext& context);

// The phase as routing and the guards believe it: a phase text whatever its age; the done marker
// only while the last gate answer is at most 10 s old on the application's clock; none otherwise.
GatePhase gate_state_snapshot(ShellContext& context, const platform::app::App& app);
// The same read from the shell state, aging the answer on the given clock (a worker's own).
GatePhase gate_state_snapshot(ShellState& state, const common::Clock& clock);

// Which window stands in for a requested label in a phase. Labels compare as exact bytes.
std::string resolve_window_label(std::string_view label, const GatePhase& phase, bool main_on_loopback);

// The entries. Those that touch windows may be called from any thread: off the event loop they
// run there, posted.
void open_window_by_label(ShellContext& context, const platform::app::App& app, const std::string& label);
void show_window_user_request(ShellContext& context, const platform::app::App& app, const std::string& label);
void show_window_by_label(ShellContext& context, const platform::app::App& app, const std::string& label);
void lock_shell_windows(ShellContext& context, const platform::app::App& app, const GatePhase& phase);
void apply_window_route(ShellContext& context, const platform::app::App& app);
void ensure_wizard_page(const platform::app::App& app);
void reset_ui_visible_since(ShellContext& context);

// Tasks for the event loop, as the port watch and the idle check post them.
void open_routed_window_task(ShellContext& context, const platform::app::App& app, const std::string& label);
void show_wizard_task(ShellContext& context, const platform::app::App& app);
void route_window_task(ShellContext& context, const platform::app::App& app);

struct WindowVisibility {
  std::string label;
  bool visible = false;
  bool minimized = false;
  bool shows_loopback_page = false;  // only ever true for `wizard`
  friend bool operator==(const WindowVisibility&, const WindowVisibility&) = default;
};
// None when no window has the label; a failed question counts as false. Any thread.
std::optional<WindowVisibility> window_visibility_record(const platform::app::App& app, const std::string& label);
// One record per label whose window exists, in the given order.
std::vector<WindowVisibility> window_states_by_label(const platform::app::App& app,
                                                     const std::vector<std::string>& labels);

// A window whose recorded page is on 127.0.0.1 over http with an explicit port (any port).
struct LoopbackWindow {
  std::string label;
  std::uint16_t port = 0;
  friend bool operator==(const LoopbackWindow&, const LoopbackWindow&) = default;
};
std::optional<LoopbackWindow> loopback_ui_window(const platform::app::App& app, const std::string& label);

}  // namespace vostrel::shell
