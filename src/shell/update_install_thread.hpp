// The shell's install of an approved update: a short-lived thread, started by the port watch once
// the setup service has approved the waiting version, that takes the update out of the
// application's ReadyUpdate and installs it over the running version. The sidecar's quit sequence
// runs before the installer starts; an install that did not happen restarts the program.
#pragma once

#include "platform/app/app.hpp"
#include "shell/shell_setup.hpp"
#include "update/update_install.hpp"

namespace vostrel::shell {

// The install's steps in the shell: the sidecar's quit sequence when the shell state is stored,
// and the framework's restart.
update::InstallSteps shell_install_steps(const platform::app::App& app);

// The thread's body: install_ready_update with the running version and the app-data folder.
void update_install_thread(platform::app::App app, ShellPaths paths);

// Starts the thread detached (a thread that cannot start panics).
void start_update_install_thread(const platform::app::App& app, const ShellPaths& paths);

}  // namespace vostrel::shell
