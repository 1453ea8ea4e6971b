#include "shell/watch/ui_gate_thread.hpp"

#include "shell/windows/ui_gate_windows.hpp"
#include "sidecar/ui_gate.hpp"

namespace vostrel::shell {

void ui_gate_thread(platform::app::App app, UiGateInputs inputs) {
  common::Clock* clock = inputs.clock ? inputs.clock : &common::system_clock();
  sidecar::UiGateWorker worker(inputs.paths, std::move(inputs.ui_secret), ui_gate_hooks(app, *clock),
                               ui_gate_status(app), sidecar::UiGateEnv{.clock = clock});
  worker.run();
}

}  // namespace vostrel::shell
