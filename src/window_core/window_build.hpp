// Timed window builds and the show-once rule: every window is built hidden on a dark background,
// its build time is logged, and a window built to be shown is shown and focused once, at its first
// finished page load or 4 s after the build, whichever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "platform/app/app.hpp"

namespace vostrel::window_core {

inline constexpr platform::app::Rgba kWindowBackground{1, 6, 12, 255};
inline constexpr std::chrono::seconds kFirstShowFallback{4};
inline constexpr std::string_view kReasonPageLoaded = "page loaded";
inline constexpr std::string_view kReasonNoPageLoad = "no page load yet";
inline constexpr std::string_view kBuiltInText = ": window built in ";
inline constexpr std::string_view kMsText = " ms";
inline constexpr std::string_view kShownText = ": shown ";
inline constexpr std::string_view kShownAfterText = " ms after it was built (";
inline constexpr std::string_view kShownEndText = ")";

// The clock an application's window timing runs on; managed by the "page-record" plugin.
struct WindowTimingClock {
  common::Clock* clock = nullptr;
};
common::Clock& window_timing_clock(const platform::app::App& app);

// "{label}: window built in {ms} ms" and "{label}: shown {ms} ms after it was built ({reason})".
std::string window_built_line(std::string_view label, std::chrono::nanoseconds elapsed);
std::string window_shown_line(std::string_view label, std::chrono::nanoseconds elapsed, std::string_view reason);

// Builds the window of `config` (whose label must be `label`) on the event-loop thread. The
// window is always created hidden; with show_when_ready it is shown once as told above.
std::expected<platform::app::Window, std::string> build_window_timed(const platform::app::App& app,
                                                                     const std::string& label,
                                                                     platform::app::WindowConfig config,
                                                                     bool show_when_ready);

// The first show of the window's current build, at most once; nothing when none is pending.
void show_window_once(const platform::app::App& app, const platform::app::Window& window, std::string_view reason);

// Posted 4 s after a build: shows the window of that build when its first show is still pending.
void fallback_show_task(const platform::app::App& app, const std::string& label, std::uint64_t build);

// Routing shows the window itself: the pending first show (and its log line) is dropped.
void schedule_window_navigation(const platform::app::App& app, const platform::app::Window& window);

}  // namespace vostrel::window_core
