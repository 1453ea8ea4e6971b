#include "shell/port_watch.hpp"

namespace vostrel::shell {

void port_watch(platform::app::App app, PortWatchInputs inputs) {
  // TODO(unbuilt): the port watch (probe, gate state, ready update, quick unlock, tray items);
  // until it is built the thread returns at once.
  (void)app;
  (void)inputs;
}

}  // namespace vostrel::shell
