/*
 * Assembles the shell's desktop application and runs its event loop. Some pieces must be
 * registered before the values they need exist, so the code joins them through shared slots: one
 * for the updater plugin, one for the setup outcome and one for the tray picture. The builder gets
 * closures that hold these slots. The start sequence fills the updater slot from the context, the
 * tray picture follows, and the setup step, run once the loop starts, fills the outcome. The build
 * must therefore be complete before the loop runs.
 */
#include "shell/shell_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/panic.hpp"
#include "common/semver.hpp"
#include "common/thread.hpp"
#include "context/framework_join.hpp"
#include "context/window_icon.hpp"
#include "platform/app/quit_signals.hpp"
#include "platform/session_end_watch.hpp"
#include "shell/tray/shell_tray.hpp"
#include "update/updater/component.hpp"
#include "update_app/app_plugin.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {

namespace {

namespace app = platform::app;

// Stands in the chain for the updater until the context has made it; every hook goes to the plugin
// in the slot.
app::Plugin updater_in_slot(UpdaterPluginSlot slot) {
  // The hooks capture the slot pointer by value, so they share one slot with the code that fills
  // it later and keep it alive. Both the slot and the inner hook are tested at call time, because
  // a plugin may leave a hook unset.
  app::Plugin plugin;
  plugin.name = update::updater::kUpdaterPluginName;
  plugin.setup = [slot](app::App& application) -> std::expected<void, std::string> {
    if (!*slot || !(*slot)->setup) return {};
    return (*slot)->setup(application);
  };
  plugin.on_navigation = [slot](app::App& application, const std::string& label, const std::string& url) {
    if (!*slot || !(*slot)->on_navigation) return true;
    return (*slot)->on_navigation(application, label, url);
  };
  plugin.on_command = [slot](app::App& application, app::Invoke& invoke) {
    if (!*slot || !(*slot)->on_command) return false;
    return (*slot)->on_command(application, invoke);
  };
  plugin.on_event = [slot](app::App& application, app::RunEvent& event) {
    if (*slot && (*slot)->on_event) (*slot)->on_event(application, event);
  };
  return plugin;
}

}  // namespace

// A version that does not parse ends here, before the settings are looked up: "abc" gives the
// error `the package version "abc" is not a version: ` followed by the parser's reason.
std::expected<app::Plugin, std::string> make_updater_plugin(const context::ApplicationContext& ctx) {
  const std::string version_text = ctx.config.version.value_or(std::string());
  auto version = common::parse_semver(version_text);
  if (!version)
    return std::unexpected("the package version \"" + version_text + "\" is not a version: " + version.error());
  common::Json settings;  // null: the updater's reader refuses it, as updates need their settings
  if (auto found = ctx.config.plugin_settings.find(update::updater::kUpdaterPluginName);
      found != ctx.config.plugin_settings.end())
    settings = found->second;
  update_app::UpdaterAppInfo info{
      .package_name = ctx.package_info.package_name,
      .package_version = *version,
      .args = app::current_argv(),
  };
  return update_app::updater_app_plugin(update::updater::updater_builder_new(), std::move(settings), std::move(info));
}

std::vector<ShellPluginStep> shell_plugin_chain(const ShellAppOptions& options, UpdaterPluginSlot updater,
                                                SetupOutcomeSlot outcome) {
  // Resolved to a plain pointer here, so the step captures that and not the options reference,
  // which may be gone when the step runs.
  common::Clock* clock = options.clock ? options.clock : &common::system_clock();
  std::vector<ShellPluginStep> chain;
  chain.push_back({std::string(window_core::kPageRecordPlugin),
                   [clock](app::AppBuilder& builder) { window_core::page_record_plugin(builder, *clock); }});
  chain.push_back({"single-instance",
                   [instance = options.instance, exit = options.exit_process, outcome](app::AppBuilder& builder) {
                     // The outer pointer is the shared slot, the inner one the outcome. While the
                     // inner one is null, a second start is dropped.
                     auto second_start = [outcome](app::App& application, const std::vector<std::string>& argv,
                                                   const std::string& cwd) {
                       if (*outcome) on_second_start_shell(*(*outcome)->context, application, argv, cwd);
                     };
                     builder.plugin(app::single_instance_plugin(std::move(second_start), instance, exit));
                   }});
  chain.push_back({update::updater::kUpdaterPluginName,
                   [updater](app::AppBuilder& builder) { builder.plugin(updater_in_slot(updater)); }});
  return chain;
}

ShellApp build_shell_app(ShellAppOptions options) {
  app::AppBuilder builder;
  auto updater = std::make_shared<std::optional<app::Plugin>>();
  auto outcome_slot = std::make_shared<std::shared_ptr<const SetupOutcome>>();
  for (const auto& step : shell_plugin_chain(options, updater, outcome_slot)) step.add(builder);

  // The program's picture for the tray comes with the context, after the setup step is given; the
  // step runs once the loop starts.
  auto tray_icon = std::make_shared<std::string>();
  // Inputs and environment are copied into the closure, which outlives this function's options. It
  // is mutable because the picture is written into its own environment copy.
  builder.setup([inputs = options.setup_inputs, env = options.setup_environment, outcome_slot,
                 tray_icon](app::App& application) mutable -> std::expected<void, std::string> {
    // A picture the caller has supplied wins over the program's own.
    if (env.context.tray_icon_png.empty()) env.context.tray_icon_png = *tray_icon;
    auto outcome = setup_main_app(inputs, application, env);
    // On failure the slot stays empty, so the run-event and second-start handlers keep doing
    // nothing.
    if (!outcome) return std::unexpected(outcome.error());
    // Kept for the handlers that reach the context (the run events, a second start).
    *outcome_slot = std::make_shared<const SetupOutcome>(std::move(*outcome));
    return {};
  });
  if (options.restart_exec) builder.restart_exec(options.restart_exec);

  context::ContextStart start{
      .store = options.store,
      .build = options.build_context,
      .end_process = options.end_after_context_panic,
      .with_context =
          [updater](const context::ApplicationContext& ctx, app::AppBuilder&) {
            // Any error from making the plugin is fatal, with the text "valid plugin: " in front
            // of the reason.
            auto made = make_updater_plugin(ctx);
            if (!made) common::panic(std::string(kMsgValidPlugin) + ": " + made.error());
            *updater = std::move(*made);
          },
      .build_failed_text = kMsgShellBuildFailed,
  };
  auto started = context::start_application(std::move(builder), std::move(options.backend), std::move(start));
  // The tray shows the program's picture, the one every window has.
  if (started.context.default_window_icon)
    if (auto png = context::get(started.context.assets, context::kWindowIconKey)) *tray_icon = std::move(*png);
  // Until the outcome is there, events pass untouched: a close request is not refused and an exit
  // runs no quit sequence.
  auto on_run_event = [outcome_slot](app::App& application, app::RunEvent& event) {
    if (*outcome_slot) on_shell_run_event(*(*outcome_slot)->context, application, event);
  };
  return ShellApp{.app = started.app, .outcome = outcome_slot, .on_run_event = std::move(on_run_event)};
}

void run_shell_loop(ShellApp shell) {
  app::App application = shell.app;
  // The system's end (log-out, shutdown) reaches the quit sequence: the flag from the login
  // manager first, then the signal that asks this program to end.
  platform::start_session_end_watch();
  // A failure to install the signal watch is only reported; the loop still runs, without that way
  // into the quit sequence.
  if (auto installed = app::exit_on_quit_signals(application); !installed)
    std::cerr << "vostrel: the program cannot watch its quit signals: " << installed.error() << std::endl;
  application.run(shell.on_run_event);
}

void run_shell_app_on(ShellAppOptions options) { run_shell_loop(build_shell_app(std::move(options))); }

}  // namespace vostrel::shell
