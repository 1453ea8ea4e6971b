// The UI activity check: about every 5 s, while the setup service says "done" and the gateway has
// just been proven, the shell asks the gateway how long the loopback interfaces have been left
// untouched and how long the user allows; when both that idle time and the time a shell window
// has been open on them reach the limit, the shell hides those windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "sidecar/ui_gate.hpp"
#include "sidecar/ui_services.hpp"

namespace vostrel::sidecar {

inline constexpr std::uint64_t kUiActivityEvery = 10;
inline constexpr std::chrono::milliseconds kUiActivityConnectLimit{2'000};
inline constexpr std::chrono::milliseconds kUiActivityReadLimit{5'000};
inline constexpr std::chrono::milliseconds kUiActivityWriteLimit{2'000};
inline constexpr std::size_t kUiActivityAnswerCap = 16'384;
inline constexpr std::string_view kUiActivityPath = "/ui-activity";

struct UiActivity {
  std::uint64_t idle_seconds = 0;
  std::uint64_t minutes = 0;
  friend bool operator==(const UiActivity&, const UiActivity&) = default;
};

// One window as the check sees it; `shows_loopback_ui` is only ever true for "wizard".
struct WindowVisibility {
  std::string label{};
  bool visible = false;
  bool minimized = false;
  bool shows_loopback_ui = false;
};

// When a decision first saw a shell window open on the interfaces (managed state of the
// application); cleared by a decision that sees none, and by the shell when it hides its windows.
struct UiOpenSince {
  std::mutex mutex;
  std::optional<common::MonoTime> since;
};
void reset_ui_open_since(UiOpenSince& open_since);

// An answer "HTTP/1.x 200 ..." whose body holds, between its first "{" and last "}", an object
// with the non-negative 64-bit integers "idle_seconds" and "minutes"; none otherwise.
std::optional<UiActivity> parse_ui_activity(std::string_view answer);

// "main" or "dashboard" visible or minimized, or "wizard" so while it shows an interface.
bool ui_window_open(const std::vector<WindowVisibility>& windows);

// Notes the decision in `open_since` and answers the whole seconds a window has been open, or
// none when no window is open.
std::optional<std::uint64_t> note_ui_open(UiOpenSince& open_since, bool open, common::MonoTime now);

// True when both the idle time and the open time reach the limit (0 minutes: never).
bool ui_idle_reached(const UiActivity& activity, std::uint64_t open_seconds);

// The request with the cookie, sent in one write.
std::string ui_activity_request(std::uint16_t port, std::string_view secret);
// Asks the gateway; none when it cannot be reached or its answer does not read.
std::optional<UiActivity> fetch_ui_activity(std::string_view secret, std::uint16_t port = kGatewayPort);

// What the decision asks of the shell.
struct UiActivityHooks {
  std::function<bool()> gate_done{};                               // the phase is fresh "done"
  std::function<std::vector<WindowVisibility>()> window_states{};  // "main", "dashboard", "wizard"
  // Starts the check on a thread of its own with a copy of the secret and the open time.
  std::function<void(std::string secret, std::uint64_t open_seconds)> start_check{};
  common::Clock* clock = &common::system_clock();
};

// The decision after a round of the UI-secret worker: every tenth round that was all-proven and
// left no secret to rewrite, while the phase is done.
void ui_activity_decision(const UiGateRound& round, UiOpenSince& open_since, const UiActivityHooks& hooks);

// The check's body: asks the gateway and calls `on_idle` when the limit is reached.
void check_ui_idle(const std::string& secret, std::uint64_t open_seconds, const std::function<void()>& on_idle,
                   std::uint16_t port = kGatewayPort);

}  // namespace vostrel::sidecar
