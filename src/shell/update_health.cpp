#include "shell/update_health.hpp"

namespace vostrel::shell {

void update_health_thread(platform::app::App app, UpdateHealthInputs inputs) {
  // TODO(unbuilt): the first-launch health check of a freshly installed version
  // (run_first_launch_check); until it is built the thread returns at once.
  (void)app;
  (void)inputs;
}

}  // namespace vostrel::shell
