// Stand-ins for the start decision and the two applications until they are built.
#include <cstdlib>

#include "shell/start_apps.hpp"

namespace vostrel::shell {

// TODO(unbuilt): the start decision of the provisioning subsystem.
std::optional<common::Path> choose_start_runtime() { return std::nullopt; }

// TODO(unbuilt): the runtime re-check of the provisioning subsystem.
bool recheck_active_runtime(const common::Path&) { return false; }

// TODO(unbuilt): the runtime-check marker of the provisioning subsystem.
common::IoResult<void> mark_runtime_check_failed() {
  return common::io_fail(common::IoErrorKind::Unsupported, "no app data directory");
}

// TODO(unbuilt): the bootstrap application; until it exists the process ends after its start line.
void run_bootstrap_app() { std::exit(0); }

// TODO(unbuilt): the shell application.
void run_shell_app(common::Path, RecheckRuntime, MarkRuntimeCheckFailed) { std::exit(0); }

}  // namespace vostrel::shell
