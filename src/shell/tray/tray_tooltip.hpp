// The tray's tooltip: one shared record of the status text and the microphone flag, and the hand-
// over of the next tooltip text to the event loop through a single pending store, so that a burst
// of changes from worker threads costs one posted task each and no older text lands after a newer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kStartingText = "Starting…";
inline constexpr std::string_view kTooltipPrefix = "Vostrel - ";
inline constexpr std::string_view kTooltipMicrophoneSuffix = " - Microphone on";

// The next tooltip waiting for the event loop.
struct PendingTrayTooltip {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Shared by the shell's context (which makes it), the tray, the status watch and the microphone
// indicator. A writer holds `mutex` while it forms the tooltip and hands it to set_tray_tooltip,
// which takes the pending store's lock inside: always in that order, never the other way round.
struct TrayTooltipState {
  std::mutex mutex;
  std::string status_text{kStartingText};
  bool microphone_on = false;
  // The one pending store of this tray's tooltip; the posted tasks hold it.
  std::shared_ptr<PendingTrayTooltip> pending = std::make_shared<PendingTrayTooltip>();
};

// "Vostrel - " and the status text, then " - Microphone on" while the microphone is on.
std::string tray_tooltip_text(std::string_view status_text, bool microphone_on);

// Any thread: replaces the waiting text and posts one task that applies whatever waits then; a
// failed post is ignored.
void set_tray_tooltip(const platform::app::App& app, const std::shared_ptr<PendingTrayTooltip>& pending,
                      std::string text);
// On the event loop: takes the waiting text, if any, and sets it on tray "tray"; errors ignored.
void apply_pending_tray_tooltip(const platform::app::App& app, PendingTrayTooltip& pending);

// The two writers' changes: each sets its own member and hands the whole tooltip over while it
// holds the record.
void set_tray_status_text(const platform::app::App& app, TrayTooltipState& state, std::string status_text);
void set_tray_microphone(const platform::app::App& app, TrayTooltipState& state, bool microphone_on);

}  // namespace vostrel::shell
