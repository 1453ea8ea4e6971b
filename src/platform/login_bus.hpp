// The session bus names of the login manager, which both the consent check (the session of a
// process) and the session-end watch (shutdown and the session's state) ask.
#pragma once

namespace vostrel::platform {

inline constexpr const char* kLoginName = "org.freedesktop.login1";
inline constexpr const char* kLoginPath = "/org/freedesktop/login1";
inline constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kLoginSession = "org.freedesktop.login1.Session";

}  // namespace vostrel::platform
