/*
 * Builds the UI-secret worker from the application it is lent and runs it on the calling thread
 * until the stop is asked for.
 */
#include "shell/watch/ui_gate_thread.hpp"

#include <optional>

#include "common/panic.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/ui_gate_windows.hpp"
#include "sidecar/ui_gate.hpp"

namespace vostrel::shell {

void ui_gate_thread(platform::app::WeakApp app, UiGateInputs inputs, std::stop_token stop) {
  common::Clock* clock = inputs.clock ? inputs.clock : &common::system_clock();
  common::expect(inputs.context != nullptr, "the UI-secret worker was started without the shell's context");
  std::optional<sidecar::UiGateWorker> worker;
  // The strong hold ends with this block, before the run, so the loop doesn't keep the application
  // alive. When the application is already gone, no worker is built and the thread body returns.
  if (auto held = app.lock()) {
    worker.emplace(inputs.paths, std::move(inputs.ui_secret), ui_gate_hooks(inputs.context, *held, *clock),
                   inputs.context->gate_status, sidecar::UiGateEnv{.clock = clock});
  }
  if (worker) worker->run(stop);
}

}  // namespace vostrel::shell
