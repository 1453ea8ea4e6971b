/*
 * Installs the ready update on a detached thread, with steps that reach the shell through a
 * captured application handle.
 */
#include "shell/update_install_thread.hpp"

#include "common/thread.hpp"
#include "context/app_config.hpp"
#include "update/update_check_task.hpp"

namespace vostrel::shell {

update::InstallSteps shell_install_steps(const platform::app::App& app) {
  update::InstallSteps steps;
  steps.stop_sidecar = [app] {
    // The state is looked up when the step runs, not when the steps are built.
    if (auto state = shell_state(app)) sidecar::stop_sidecar_for_quit(*state);
  };
  steps.restart = [app] { app.restart(); };
  return steps;
}

void update_install_thread(platform::app::App app, ShellPaths paths) {
  auto state = update::self_update_state(app);
  update::install_ready_update(state->ready, context::kVersionText, paths.data_dir, shell_install_steps(app));
}

void start_update_install_thread(const platform::app::App& app, const ShellPaths& paths) {
  // Captured by value, because the detached thread can outlive the caller's references.
  common::spawn_detached("update-install", [app, paths] { update_install_thread(app, paths); });
}

}  // namespace vostrel::shell
