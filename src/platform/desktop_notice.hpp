// Showing a short text to the person at the desktop without a window of ours: a notification of
// the session's notification service (org.freedesktop.Notifications on the session bus). Where the
// session has no bus or no service, the caller learns why and logs the text instead.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vostrel::platform {

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr std::chrono::milliseconds kNoticeCallTimeout{5000};

// Sends one notification with the title as its summary and the text as its body, marked critical
// and kept until the person closes it. The body is escaped where the service reads markup. The
// session bus is the one the environment names, or the user's bus in the runtime folder; no bus
// is ever started for it. An error text when nothing was shown.
std::expected<void, std::string> show_desktop_notice(std::string_view title, std::string_view text);

}  // namespace vostrel::platform
