// Watches the system's announcements that the machine or this login session is ending, where the
// system makes them on D-Bus: the login manager's PrepareForShutdown on the system bus, and the
// state "closing" of this login session. They set the shutting-down flag (shutdown.hpp), so the
// quit sequence that the following SIGTERM starts takes its shutdown branch.
#pragma once

#include <functional>

namespace vostrel::platform {

// Starts the watch on a thread of its own, once per process, and returns once its subscriptions
// are in place (or found no system bus: then nothing is watched). Only signals sent by the owner
// of the login manager's bus name count. on_change, when given, sees every change of the flag.
void start_session_end_watch(std::function<void(bool shutting_down)> on_change = {});

}  // namespace vostrel::platform
