// The update road as the shell wires it: the road's steps (the system's own wherever the setup
// environment names none), what the road reaches of the shell (the shell state held weakly, the
// runtime's commands, the gate state), and the road made for a shell state made outside the setup
// step.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/app/app.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_state.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell {

// The update road's steps: the environment's members, the system's own wherever it names none (the
// event log, the application's restart and exit held weakly, the detached start, the running
// program file, the clock).
update::RoadSteps shell_road_steps(const platform::app::App& app, const SetupEnvironment& env);
// What the road reaches of the shell: the state held weakly (the road is part of it), the runtime's
// commands with the state's paths on the steps' command clock, the gate state on their clock.
update::ShellReach shell_road_reach(const std::shared_ptr<ShellState>& state, const update::RoadSteps& steps);

// The road the setup step makes, for a shell state made outside it (the developer tool and tests
// that build parts of the shell): made with the application's updater settings, attached to the
// state and stored in it.
std::expected<std::shared_ptr<update::UpdateRoad>, std::string> shell_update_road(
    const platform::app::App& app, const std::shared_ptr<ShellState>& state, const SetupEnvironment& env = {});

}  // namespace vostrel::shell
