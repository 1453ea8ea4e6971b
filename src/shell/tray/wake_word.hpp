// The wake-word switch: the file "voice.enabled" in the app-data folder, which the runtime's
// wake-word listener follows, and the texts of the tray item that shows and flips it.
#pragma once

#include <string_view>

#include "common/io.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kWakeWordOff = "Wake word: Off";
inline constexpr std::string_view kWakeWordOn = "Wake word: On";
inline constexpr std::string_view kWakeWordNotListening = "Wake word: On, not listening";
inline constexpr std::string_view kWakeWordUnavailable = "Wake word: Unavailable";

// On only for the whole contents "1" or "1\n"; anything else, and any read error, is off.
bool read_wake_word_enabled(const common::Path& path);
// Makes the missing folders, then writes "1\n" or "0\n" over the file in place (never through a
// link, never into a FIFO). The error of the folder or the write; nothing is logged.
common::IoResult<void> write_wake_word_enabled(const common::Path& path, bool enabled);
// Off when the switch is off; On when the runtime's status text reports the voice-wake service
// healthy (services."voice-wake".healthy is true) and no fresh failure was reported; otherwise
// "On, not listening" (an empty or unreadable status text included).
std::string_view wake_word_label(bool enabled, std::string_view status_text, bool fresh_failure);

}  // namespace vostrel::shell
