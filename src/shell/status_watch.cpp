#include "shell/status_watch.hpp"

namespace vostrel::shell {

void status_watch_thread(platform::app::App app, StatusWatchInputs inputs) {
  // TODO(unbuilt): the status watch (runtime re-check, first sidecar start, the shell windows,
  // then a pass every 5 s); until it is built the thread returns at once.
  (void)app;
  (void)inputs;
}

}  // namespace vostrel::shell
