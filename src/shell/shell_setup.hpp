// The shell application's setup step: runs once on the event-loop thread when the loop reports
// Ready, before any window exists. It settles the two folders, clears old web-view stores, makes
// this start's secrets and scripts, clears the stale UI secret, probes the setup service's port,
// makes the shell state and the context that it hands to the tray, the windows and every worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "shell/state/runtime_checks.hpp"
#include "shell/state/setup_outcome.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/state/shell_state.hpp"
#include "shell/worker_threads.hpp"
#include "sidecar/ui_secret.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell {

inline constexpr std::uint16_t kSetupServicePort = 18090;
inline constexpr std::string_view kWizardSecretGlobal = "__VOSTREL_WIZARD_SECRET__";

inline constexpr std::string_view kMsgSetupFailedPrefix = "Failed to setup app: ";
inline constexpr std::string_view kMsgNoRandomWizard = "no secure random source for the wizard secret: ";
inline constexpr std::string_view kMsgNoRandomQuickUnlock = "no secure random source for the quick-unlock key: ";
inline constexpr std::string_view kMsgWizardSecretNotHex = "wizard secret is not hex";
inline constexpr std::string_view kMsgNoAppData = "no application data folder";
// Only reached when an injected end of the process returns after the rollback started the restore.
inline constexpr std::string_view kMsgEndedForRestore = "the process ends for the restore of the earlier version";
inline constexpr std::string_view kPortHeldPrefix = "vostrel: the setup service port ";
inline constexpr std::string_view kPortHeldSuffix = " is held by another process; the gate stays closed";

// What the setup closure holds: the product root exactly as the entry handed it, and the two
// runtime-check callbacks for the status watch.
struct SetupInputs {
  common::Path product_root;
  RecheckRuntime recheck;
  MarkRuntimeCheckFailed mark;
  // The entry's flag, set once a sidecar child exists; none gives the application a flag of its own.
  std::shared_ptr<std::atomic<bool>> sidecar_spawned{};
};

// What the setup step asks of the system; the defaults are the system's own.
struct SetupEnvironment {
  std::function<std::expected<common::Path, std::string>()> app_data_dir{};
  std::function<std::optional<common::Path>()> profile_dir{};
  // n bytes from the system's random source, or the source's error.
  sidecar::RandomSource random_source{};
  std::uint16_t setup_service_port = kSetupServicePort;
  // Standard error; a test can collect the notes.
  std::function<void(std::string_view)> print_to_stderr{};
  // The clock of the worker threads' timed rules; none: the system clock.
  common::Clock* clock = nullptr;
  // Starts each worker thread; none: as a thread of the application (application_workers).
  StartWorker start_worker{};
  // The update road's steps: each member given here takes the place of the system's own (the event
  // log, the application's restart and exit, the detached start, the running program file, the
  // clock, the network).
  update::RoadSteps road{};
  // Ends the process at once with the code when a rollback has started the restore; none:
  // platform::end_process_now (which does not return).
  std::function<void(int)> end_process{};
  // What the shell's context is made with besides the state (the quick unlock's means, the browser
  // opener, the tray's picture, ...); the system's own where empty.
  ShellContextOptions context{};
};

// A path without its leading \\?\ (kept when \\?\UNC\ follows, or when there is none).
common::Path strip_verbatim_prefix(const common::Path& path);
// True unless the folder holds a regular file "setup.done".
bool wizard_should_show(const common::Path& app_data);
// The initialization script that gives the wizard secret to a document that is an own page when
// its scripts start (common::own_document_test_script), and to no other document.
std::string wizard_init_script(std::string_view wizard_secret);
// Binds a listening socket on 127.0.0.1:port and closes it: false when the bind fails.
bool tcp_port_probe(std::uint16_t port);

// The setup step. Errors are the step's texts; the framework turns them into a panic.
std::expected<SetupOutcome, std::string> setup_main_app(const SetupInputs& inputs, platform::app::App& app,
                                                        const SetupEnvironment& env = {});

}  // namespace vostrel::shell
