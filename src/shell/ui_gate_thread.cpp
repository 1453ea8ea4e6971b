#include "shell/ui_gate_thread.hpp"

namespace vostrel::shell {

void ui_gate_thread(platform::app::App app, UiGateInputs inputs) {
  // TODO(unbuilt): the UI-secret worker (server proofs, the page gate, the renewed UI secret);
  // until it is built the thread returns at once.
  (void)app;
  (void)inputs;
}

}  // namespace vostrel::shell
