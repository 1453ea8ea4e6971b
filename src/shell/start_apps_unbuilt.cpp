// Stand-ins for the two applications until they are built.
#include <cstdlib>

#include "shell/start_apps.hpp"

namespace vostrel::shell {

// TODO(unbuilt): the bootstrap application; until it exists the process ends after its start line.
void run_bootstrap_app() { std::exit(0); }

// TODO(unbuilt): the shell application.
void run_shell_app(common::Path, RecheckRuntime, MarkRuntimeCheckFailed) { std::exit(0); }

}  // namespace vostrel::shell
