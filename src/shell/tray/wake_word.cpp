/*
 * Keeps the wake-word switch in a small file and picks the tray label from the switch, the
 * runtime's status text and a failure flag.
 */
#include "shell/tray/wake_word.hpp"

#include <filesystem>

#include "common/json.hpp"

namespace vostrel::shell {

namespace {

// Larger than either contents that reads as on, so a longer file is read only far enough to tell.
constexpr std::uint64_t kSwitchReadCap = 3;

bool voice_wake_healthy(std::string_view status_text) {
  if (status_text.empty()) return false;
  auto parsed = common::read_json_strict(status_text);
  if (!parsed || !parsed->is_object()) return false;
  const auto services = parsed->find("services");
  if (services == parsed->end() || !services->is_object()) return false;
  const auto voice = services->find("voice-wake");
  if (voice == services->end() || !voice->is_object()) return false;
  const auto healthy = voice->find("healthy");
  // The type is tested before the value is taken, so a "healthy" of 1 or of the string "true"
  // counts as not healthy.
  return healthy != voice->end() && healthy->is_boolean() && healthy->get<bool>();
}

}  // namespace

bool read_wake_word_enabled(const common::Path& path) {
  auto text = common::read_regular_file_nofollow(path, kSwitchReadCap);
  // The match is exact: "1\r\n" reads as off.
  return text && (*text == "1" || *text == "1\n");
}

common::IoResult<void> write_wake_word_enabled(const common::Path& path, bool enabled) {
  // A bare file name has no parent folder to make.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return common::sys_error(ec.value());
  }
  return common::write_file(path, enabled ? "1\n" : "0\n");
}

std::string_view wake_word_label(bool enabled, std::string_view status_text, bool fresh_failure) {
  if (!enabled) return kWakeWordOff;
  // A fresh failure outranks a status text that still says healthy, and the text is then not
  // parsed at all.
  if (!fresh_failure && voice_wake_healthy(status_text)) return kWakeWordOn;
  return kWakeWordNotListening;
}

}  // namespace vostrel::shell
