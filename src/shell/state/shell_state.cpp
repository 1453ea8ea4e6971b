/*
 * Looks the shared shell state up in the application by type.
 */
#include "shell/state/shell_state.hpp"

namespace vostrel::shell {

std::shared_ptr<ShellState> shell_state(const platform::app::App& application) {
  return application.try_state<ShellState>();
}

}  // namespace vostrel::shell
