#include "window_core/window_build.hpp"

#include "common/event_log.hpp"
#include "common/panic.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::window_core {
namespace {

using platform::app::App;
using platform::app::Window;

std::string whole_ms(std::chrono::nanoseconds elapsed) {
  // Truncated, never rounded: 999.9 ms is 999.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Waits on a thread the application owns and posts the show; it touches neither the window nor
// the registry, holds nothing of the application while it waits, and ends with the application.
void start_first_show_fallback(const App& app, common::Clock& clock, const std::string& label, std::uint64_t build) {
  auto started = app.start_thread("first-show", [post = app.app_poster(), &clock, label, build](std::stop_token stop) {
    if (!clock.sleep_unless_stopped(kFirstShowFallback, stop)) return;
    (void)post([label, build](App& application) { fallback_show_task(application, label, build); });
  });
  if (!started) common::panic("failed to spawn thread first-show: " + started.error());
}

void show_pending(const App& app, const Window& window, PendingShow pending, std::string_view reason) {
  // The answers are ignored: a window that is gone has nothing to show.
  (void)window.show();
  (void)window.set_focus();
  auto elapsed = window_timing_clock(app).monotonic_now() - pending.started;
  common::log_event(window_shown_line(window.label(), elapsed, reason));
}

}  // namespace

common::Clock& window_timing_clock(const App& app) {
  auto state = app.try_state<WindowTimingClock>();
  return state && state->clock ? *state->clock : common::system_clock();
}

std::string window_built_line(std::string_view label, std::chrono::nanoseconds elapsed) {
  std::string line(label);
  line.append(kBuiltInText).append(whole_ms(elapsed)).append(kMsText);
  return line;
}

std::string window_shown_line(std::string_view label, std::chrono::nanoseconds elapsed, std::string_view reason) {
  std::string line(label);
  line.append(kShownText).append(whole_ms(elapsed)).append(kShownAfterText).append(reason).append(kShownEndText);
  return line;
}

std::expected<Window, std::string> build_window_timed(const App& app, const std::string& label,
                                                      platform::app::WindowConfig config, bool show_when_ready) {
  common::Clock& clock = window_timing_clock(app);
  const auto t0 = clock.monotonic_now();
  const std::uint64_t build = next_window_build(app);
  // Marked before the window exists, so a page that finishes as soon as the build returns finds it.
  std::optional<PendingShow> replaced;
  if (show_when_ready) replaced = mark_window_build_start(app, label, PendingShow{t0, build});

  config.label = label;
  config.visible = false;
  config.window_background = kWindowBackground;
  config.webview_background = kWindowBackground;
  config.on_document_title = [](App& application, const std::string& window_label, const std::string& title) {
    record_window_title(application, window_label, title);
  };

  auto window = app.create_window(std::move(config));
  if (!window) {
    if (show_when_ready) unmark_failed_build(app, label, build, replaced);
    return std::unexpected(window.error());
  }
  common::log_event(window_built_line(label, clock.monotonic_now() - t0));
  // The build succeeded, so no other window holds the label: a first show still pending under it
  // belongs to a window destroyed before its show, and must not show this one at its first load.
  if (!show_when_ready) take_window_build_start(app, label);

  if (show_when_ready) start_first_show_fallback(app, clock, label, build);
  return window;
}

void show_window_once(const App& app, const Window& window, std::string_view reason) {
  auto pending = take_window_build_start(app, window.label());
  if (!pending) return;
  show_pending(app, window, *pending, reason);
}

void fallback_show_task(const App& app, const std::string& label, std::uint64_t build) {
  // Keyed by the build: a window destroyed and built again since has a first show of its own.
  auto window = app.window(label);
  if (!window) return;
  auto pending = take_window_build_start_of(app, label, build);
  if (!pending) return;
  show_pending(app, *window, *pending, kReasonNoPageLoad);
}

void schedule_window_navigation(const App& app, const Window& window) { take_window_build_start(app, window.label()); }

}  // namespace vostrel::window_core
