/*
 * Turns a status or microphone change into tooltip text and brings it to the tray on the event
 * loop. Both setters rebuild the whole text while they hold the record's lock, so texts reach the
 * pending store in the order the record changed. Each posted task shares ownership of that store
 * and can still run after the record is gone.
 */
#include "shell/tray/tray_tooltip.hpp"

#include <utility>

namespace vostrel::shell {

namespace app = platform::app;

std::string tray_tooltip_text(std::string_view status_text, bool microphone_on) {
  std::string text(kTooltipPrefix);
  text += status_text;
  if (microphone_on) text += kTooltipMicrophoneSuffix;
  return text;
}

void set_tray_tooltip(const app::App& application, const std::shared_ptr<PendingTrayTooltip>& pending,
                      std::string text) {
  {
    std::lock_guard lock(pending->mutex);
    pending->text = std::move(text);
  }
  (void)application.post_to_app([pending](const app::App& on_loop) { apply_pending_tray_tooltip(on_loop, *pending); });
}

void apply_pending_tray_tooltip(const app::App& application, PendingTrayTooltip& pending) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(pending.mutex);
    // Emptying the slot makes later tasks harmless: with two texts handed over before the loop
    // runs, the first task applies the newer one and the second finds nothing.
    text = std::exchange(pending.text, std::nullopt);
  }
  if (!text) return;
  if (auto tray = application.tray(std::string(kTrayId))) (void)tray->set_tooltip(std::move(*text));
}

void set_tray_status_text(const app::App& application, TrayTooltipState& state, std::string status_text) {
  std::lock_guard lock(state.mutex);
  state.status_text = std::move(status_text);
  set_tray_tooltip(application, state.pending, tray_tooltip_text(state.status_text, state.microphone_on));
}

void set_tray_microphone(const app::App& application, TrayTooltipState& state, bool microphone_on) {
  std::lock_guard lock(state.mutex);
  state.microphone_on = microphone_on;
  set_tray_tooltip(application, state.pending, tray_tooltip_text(state.status_text, state.microphone_on));
}

}  // namespace vostrel::shell
