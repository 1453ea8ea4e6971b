/*
 * Looks the setup step's outcome up in the application by type.
 */
#include "shell/state/setup_outcome.hpp"

namespace vostrel::shell {

std::shared_ptr<SetupOutcome> setup_outcome(const platform::app::App& application) {
  return application.try_state<SetupOutcome>();
}

}  // namespace vostrel::shell
