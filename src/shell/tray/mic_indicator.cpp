#include "shell/tray/mic_indicator.hpp"

#include <limits>
#include <utility>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/process_alive.hpp"
#include "shell/windows/shell_windows.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {

namespace {

namespace app = platform::app;

bool holder_alive(const common::Json& record) {
  const auto pid = record.find("pid");
  if (pid == record.end()) return false;
  std::uint64_t id = 0;
  if (pid->is_number_unsigned()) {
    id = pid->get<std::uint64_t>();
  } else if (pid->is_number_integer()) {
    const auto signed_id = pid->get<std::int64_t>();
    if (signed_id < 0) return false;
    id = static_cast<std::uint64_t>(signed_id);
  } else {
    return false;
  }
  if (id > std::numeric_limits<std::uint32_t>::max()) return false;
  return platform::is_process_alive(static_cast<std::uint32_t>(id));
}

}  // namespace

bool mic_state_of(std::optional<std::string_view> text, double now) {
  if (!text) return false;
  // The literal true must appear for `mic_open` to be true: an idle record is settled without
  // being parsed, which keeps the steady 50 ms cycle cheap.
  if (text->find("true") == std::string_view::npos) return false;
  if (!common::is_valid_utf8(*text)) return false;
  auto record = common::read_json_strict(*text);
  if (!record || !record->is_object()) return false;
  const auto open = record->find("mic_open");
  if (open == record->end() || !open->is_boolean() || !open->get<bool>()) return false;
  const auto heartbeat = record->find("heartbeat");
  if (heartbeat == record->end() || !heartbeat->is_number()) return false;
  const double age = now - heartbeat->get<double>();
  if (age >= 0 && age <= kHeartbeatTrustedAge) return true;
  if (age >= -kHeartbeatOuterAge && age <= kHeartbeatOuterAge) return holder_alive(*record);
  return false;
}

bool read_mic_state(const common::Path& path, double now) {
  auto text = common::read_regular_file_nofollow(path, kStatusReadCap);
  if (!text) return false;
  return mic_state_of(std::string_view(*text), now);
}

MicIndicator::MicIndicator(app::WeakApp application, MicIndicatorInputs inputs)
    : weak_app_(std::move(application)),
      inputs_(std::move(inputs)),
      clock_(inputs_.clock ? inputs_.clock : &common::system_clock()),
      files_({inputs_.voice_status_file, inputs_.voice_page_status_file}, kStatusReadCap) {}

void MicIndicator::post_badge_show() {
  if (badge_->show_in_flight.exchange(true)) return;
  const std::uint64_t generation = badge_->generation.load();
  const bool posted = app_->post_to_app([badge = badge_, generation](const platform::app::App& application) {
    if (badge->generation.load() == generation) {
      auto window = application.window(std::string(kMicIndicatorLabel));
      // A show only: the badge never takes the focus and never unminimizes anything.
      badge->showing.store(window && window->show().has_value());
    }
    badge->show_in_flight.store(false);
  });
  if (!posted) badge_->show_in_flight.store(false);
}

bool MicIndicator::cycle() {
  const app::AppLoan loan(weak_app_, app_);
  if (!loan) return shown_;  // the application is gone: nothing is shown any more
  const double now = common::unix_seconds(clock_->wall_now());
  files_.poll();
  bool open = mic_state_of(files_.read(0), now);
  if (!open) open = mic_state_of(files_.read(1), now);

  if (open == shown_) {
    // The one thing a steady state repeats: a badge that could not be shown yet is tried again.
    if (open && !badge_->showing.load()) post_badge_show();
    return open;
  }

  badge_->generation.fetch_add(1);
  badge_->showing.store(false);
  if (open) {
    post_badge_show();
  } else {
    // Cancels a first show still pending for the badge and hides it; a missing window is out of
    // sight already.
    window_core::forget_and_hide_window(*app_, std::string(kMicIndicatorLabel));
  }
  (void)inputs_.item.set_text(std::string(open ? kMicrophoneOnText : kMicrophoneOffText));
  if (inputs_.tooltip) set_tray_microphone(*app_, *inputs_.tooltip, open);
  shown_ = open;
  return open;
}

void mic_indicator_thread(app::WeakApp application, MicIndicatorInputs inputs, std::stop_token stop) {
  common::Clock& clock = inputs.clock ? *inputs.clock : common::system_clock();
  MicIndicator indicator(std::move(application), std::move(inputs));
  while (!stop.stop_requested()) {
    (void)indicator.cycle();
    if (!clock.sleep_unless_stopped(kMicIndicatorPeriod, stop)) return;
  }
}

}  // namespace vostrel::shell
