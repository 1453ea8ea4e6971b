/*
 * Connects the update road to the shell in three stages: the steps are completed, the road is made
 * from them, and callbacks into the shell state are attached. The state ends up owning the road,
 * so the callbacks hold the state weakly; a strong pointer there would form a cycle and neither
 * would be freed. Once the state is gone, the callbacks that ask it something answer false and the
 * one that stops the sidecar does nothing.
 */
#include "shell/update/shell_road.hpp"

#include "common/event_log.hpp"
#include "context/app_config.hpp"
#include "platform/detached_start.hpp"
#include "platform/paths.hpp"
#include "shell/windows/window_routing.hpp"
#include "sidecar/runtime_command.hpp"
#include "update/updater/component.hpp"

namespace vostrel::shell {

namespace app = platform::app;

update::RoadSteps shell_road_steps(const app::App& application, const SetupEnvironment& env) {
  // Starts from a copy of the environment's steps and fills only the empty members, so whatever
  // the caller supplied stays in force.
  update::RoadSteps steps = env.road;
  if (!steps.log) steps.log = [](std::string_view line) { common::log_event(line); };
  if (!steps.restart) {
    // Neither keeps the application alive: the road is part of its state.
    steps.restart = [poster = application.app_poster()] { (void)poster([](const app::App& a) { a.restart(); }); };
  }
  if (!steps.exit_application) steps.exit_application = application.exit_requester();
  if (!steps.start_detached) steps.start_detached = platform::start_detached;
  if (steps.program.empty()) {
    // If the running program's path cannot be read, `program` stays empty and no error is raised
    // here.
    if (auto running = platform::current_exe_path()) steps.program = strip_verbatim_prefix(*running);
  }
  // The steps' own clock comes first, then the environment's, then the system's. `command_clock`
  // is not filled here; shell_road_reach falls back to `clock` when it is null.
  if (!steps.clock) steps.clock = env.clock ? env.clock : &common::system_clock();
  return steps;
}

update::ShellReach shell_road_reach(const std::shared_ptr<ShellState>& state, const update::RoadSteps& steps) {
  std::weak_ptr<ShellState> weak = state;
  // Both clocks are captured as plain pointers, so they must outlive the callbacks, and `clock`
  // must not be null. Steps from shell_road_steps meet the second condition.
  common::Clock* clock = steps.clock;
  common::Clock* command_clock = steps.command_clock ? steps.command_clock : steps.clock;
  // Copied so that the runtime command needs no live state, unlike the other callbacks.
  const ShellPaths paths = state->sidecar.paths;
  return update::ShellReach{
      .sidecar_first_start_done =
          [weak] {
            auto s = weak.lock();
            return s && s->sidecar.sidecar.first_start_done.load();
          },
      .service_holds_update =
          [weak] {
            auto s = weak.lock();
            if (!s) return false;
            return s->sidecar.setup_status.update_offer_flag.load() != 0 ||
                   sidecar::copy_approved_update_version(s->sidecar.setup_status).has_value();
          },
      .stop_sidecar =
          [weak, command_clock] {
            if (auto s = weak.lock()) sidecar::stop_sidecar_for_quit(s->sidecar, *command_clock);
          },
      .run_runtime_command = [paths, command_clock](const std::vector<std::string>& args, std::chrono::seconds limit,
                                                    std::stop_token stop) -> std::expected<void, platform::RunFailure> {
        // A result with a value becomes plain success and its contents are dropped; a failure is
        // passed on unchanged.
        auto ran = sidecar::run_with_timeout(sidecar::runtime_cli_command(paths, args), limit, *command_clock, stop);
        if (!ran) return std::unexpected(ran.error());
        return {};
      },
      .gate_state_known =
          [weak, clock] {
            auto s = weak.lock();
            return s && gate_state_snapshot(*s, *clock).kind != GatePhase::Kind::none;
          },
  };
}

std::expected<std::shared_ptr<update::UpdateRoad>, std::string> shell_update_road(
    const app::App& application, const std::shared_ptr<ShellState>& state, const SetupEnvironment& env) {
  // The same steps go to the road and to its reach, so both work on one clock.
  const update::RoadSteps steps = shell_road_steps(application, env);
  auto road =
      update::UpdateRoad::make(update::RoadSettings{.app_data = state->sidecar.paths.data_dir,
                                                    .running_version = std::string(context::kVersionText),
                                                    .updater = application.try_state<update::updater::UpdaterHost>()},
                               steps);
  if (!road) return std::unexpected(road.error());
  if (auto attached = (*road)->attach_shell(shell_road_reach(state, steps)); !attached)
    return std::unexpected(attached.error());
  // Stored only after the attach has succeeded, so a road that failed to attach never becomes the
  // state's road.
  state->update_road = *road;
  return *road;
}

}  // namespace vostrel::shell
