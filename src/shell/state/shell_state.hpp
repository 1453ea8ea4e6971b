// The shell application's shared state, made once by the setup step and held by the shell's context
// (shell_context.hpp): the sidecar's part, the update road, the setup service's phase as the shell
// last saw it and the instant of its last gate answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "shell/state/gate_phase.hpp"
#include "sidecar/sidecar_life.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell {

using sidecar::ShellPaths;

// The shared state of the shell application. It holds the sidecar's part (paths, the three
// secrets, the sidecar slot with its flags `first_start_done` and `quitting`), which the sidecar
// code is handed; the shell keeps no second set of sidecar flags.
struct ShellState {
  sidecar::SidecarState sidecar;
  // The one owner of the update's road, made at the start of the setup step.
  std::shared_ptr<update::UpdateRoad> update_road;
  std::mutex last_phase_mutex;
  GatePhase last_phase{};  // none when the state is made
  // The instant of the last gate answer that carried a phase text; written by the port watch.
  std::mutex last_gate_answer_at_mutex;
  std::optional<common::MonoTime> last_gate_answer_at;
};

}  // namespace vostrel::shell
