// The shell application's build and run: the three plugins in their fixed order, the setup step,
// the generated context built on its own large-stack thread, then the event loop for good.
// The program runs it on the desktop backend; tests build it on the headless one.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "context/app_start.hpp"
#include "context/application_context.hpp"
#include "platform/app/app.hpp"
#include "platform/app/single_instance.hpp"
#include "shell/run_events.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/runtime_checks.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kMsgValidPlugin = "valid plugin";
inline constexpr std::string_view kMsgShellBuildFailed = "failed to build the Vostrel shell";

using context::ContextBuild;

struct ShellAppOptions {
  std::shared_ptr<platform::app::Backend> backend;
  SetupInputs setup_inputs{};
  context::AssetStore store{};   // the embedded pages when empty
  ContextBuild build_context{};  // run_shell_context_build when empty
  platform::app::SingleInstanceOptions instance{};
  std::function<void(int)> exit_process{};  // for a start that hands over; empty: end the process
  // Ends the process when the context creation panicked; empty: flush and _exit.
  std::function<void(int)> end_after_context_panic{};
  platform::app::RestartExec restart_exec{};  // empty: the framework's exec
  common::Clock* clock = nullptr;             // window timing; null: the system clock
  SetupEnvironment setup_environment{};       // what the setup step asks of the system
};

// One registration of the fixed plugin chain, in registration order.
struct ShellPluginStep {
  std::string name;
  std::function<void(platform::app::AppBuilder&)> add;
};

// The updater plugin as made from the context. It is registered before the context exists, so
// its place in the chain holds this slot, filled before the application is built.
using UpdaterPluginSlot = std::shared_ptr<std::optional<platform::app::Plugin>>;

// What the setup step made (its outcome with the shell's context), for the handlers the application
// is given before the step runs: empty until then. Those handlers run on the event loop after Ready,
// when the step has filled it.
using SetupOutcomeSlot = std::shared_ptr<std::shared_ptr<const SetupOutcome>>;

// The chain "page-record", "single-instance", "updater": the order in which the application
// registers them. Each step adds its plugin (and what the plugin needs of the builder); a second
// start reaches the context through `outcome`.
std::vector<ShellPluginStep> shell_plugin_chain(const ShellAppOptions& options, UpdaterPluginSlot updater,
                                                SetupOutcomeSlot outcome);

// The updater plugin from the builder options as updater_builder_new gives them, the context's
// "updater" settings, its package name and version and the program's command line.
std::expected<platform::app::Plugin, std::string> make_updater_plugin(const context::ApplicationContext& ctx);

// The built shell application, not yet running, with the slot its setup step fills and the run-event
// handler to run its loop with (the shell's, reaching the context through the slot).
struct ShellApp {
  platform::app::App app;
  SetupOutcomeSlot outcome;
  platform::app::RunEventHandler on_run_event;
};

// The plugins and the setup step added, then the start sequence of context/app_start.hpp run: the
// built application, not yet running (a failed context creation prints one line and ends the
// process with 101). Panics with the texts above.
ShellApp build_shell_app(ShellAppOptions options);

// Runs the built application's loop until it ends the process: SIGTERM, SIGINT and SIGHUP ask
// it to exit (the quit sequence runs), and the login manager's shutdown announcement sets the
// shutting-down flag first.
[[noreturn]] void run_shell_loop(ShellApp shell);

// Builds, then runs the loop until it ends the process.
[[noreturn]] void run_shell_app_on(ShellAppOptions options);

}  // namespace vostrel::shell
