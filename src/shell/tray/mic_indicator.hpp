// The microphone indicator: the shell's first worker thread. Every 50 ms it reads the runtime's two
// voice status files (kept open and watched, so that an idle cycle costs a call or two) and, only
// when the answer changes, shows or hides the badge window `mic-indicator`, sets the tray item
// `mic-indicator` and the tooltip's microphone part. Window
// work goes to the event loop; a badge that could not be shown (its window not built yet, or the
// show failed) is shown as soon as it can be while the microphone stays open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "shell/tray/tray_tooltip.hpp"
#include "shell/watch/status_file_watch.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kMicrophoneOnText = "Microphone: On (capturing)";
inline constexpr std::string_view kMicrophoneOffText = "Microphone: Off";
inline constexpr std::chrono::milliseconds kMicIndicatorPeriod{50};
// A heartbeat this fresh is trusted on its own; up to the outer bound (either way) the holder
// process must still run; beyond it the record is stale.
inline constexpr double kHeartbeatTrustedAge = 0.75;
inline constexpr double kHeartbeatOuterAge = 10.0;

// True when the file is a voice status record whose `mic_open` is true and whose `heartbeat`
// (seconds since 1970) is fresh at `now` (seconds since 1970): at most 0.75 s old, or within 10 s
// either way while its `pid` (an integer in 0..2^32-1) names a running process. Anything missing,
// unreadable, not UTF-8 or not JSON reads as closed.
bool read_mic_state(const common::Path& path, double now);
// The same over a record's text (none: the file is missing or unreadable).
bool mic_state_of(std::optional<std::string_view> text, double now);
// A voice status record is a few members; only this much of a file is read.
inline constexpr std::uint64_t kStatusReadCap = 64 * 1024;

// What the thread owns, handed over by the setup step.
struct MicIndicatorInputs {
  common::Path voice_status_file;
  common::Path voice_page_status_file;
  platform::app::MenuItemHandle item;
  std::shared_ptr<TrayTooltipState> tooltip;
  common::Clock* clock = nullptr;  // none: the system clock
};

// The indicator's cycle and its shown state, for the thread and for tests that step it.
class MicIndicator {
 public:
  // Holds the application weakly: each cycle has it lent for its length.
  MicIndicator(platform::app::WeakApp app, MicIndicatorInputs inputs);
  // One cycle; answers the microphone state it read (the shown one once the application is gone).
  bool cycle();
  bool shown() const { return shown_; }

  // Between this thread and the event loop: the badge's wanted state and whether a show of it
  // took. A post made for an older change finds a newer generation and does nothing.
  struct Badge {
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> show_in_flight{false};
    std::atomic<bool> showing{false};
  };

 private:
  void post_badge_show();

  platform::app::WeakApp weak_app_;
  std::optional<platform::app::App> app_;  // during a cycle only
  MicIndicatorInputs inputs_;
  common::Clock* clock_;
  StatusFileWatch files_;  // the two status files, kept open and watched
  bool shown_ = false;
  std::shared_ptr<Badge> badge_ = std::make_shared<Badge>();
};

// The thread body: a cycle, then 50 ms, until the stop is asked for (which ends the pause at once).
void mic_indicator_thread(platform::app::WeakApp app, MicIndicatorInputs inputs, std::stop_token stop);

}  // namespace vostrel::shell
