// The system's requests to end the program: SIGTERM (log-out, shutdown, a service manager),
// SIGINT (a terminal) and SIGHUP (its terminal or session went away) end the application the way
// its own exit does: the loop gets an exit request, so the Exit event and the quit sequence run.
#pragma once

#include <expected>
#include <string>

#include "platform/app/app.hpp"

namespace vostrel::platform::app {

// The exit code the application ends with when a signal asked it to.
inline constexpr int kQuitSignalExitCode = 0;

// Installs the three handlers (once per process; a later call points them at the given
// application). A handler only writes the signal's number to a pipe; a watcher thread posts the
// exit request to the application's loop through a handle that does not keep it alive. Signals
// after the loop has ended, or while the quit sequence runs, change nothing.
std::expected<void, std::string> exit_on_quit_signals(const App& app);

}  // namespace vostrel::platform::app
