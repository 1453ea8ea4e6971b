#include "shell/shell_setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "common/app_data_files.hpp"
#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "common/unique_fd.hpp"
#include "context/app_config.hpp"
#include "platform/detached_start.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/paths.hpp"
#include "shell/tray/mic_indicator.hpp"
#include "shell/tray/wake_word.hpp"
#include "shell/update/shell_road.hpp"
#include "shell/watch/port_watch.hpp"
#include "shell/watch/status_watch.hpp"
#include "shell/watch/ui_gate_thread.hpp"
#include "shell/windows/ui_gate_windows.hpp"
#include "shell/windows/window_routing.hpp"
#include "sidecar/gate_script.hpp"
#include "sidecar/ui_gate.hpp"
#include "sidecar/ui_secret.hpp"
#include "update/pending_update.hpp"
#include "update/updater/component.hpp"
#include "window_core/webview_store_cleanup.hpp"

namespace vostrel::shell {

namespace {

namespace app = platform::app;

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
constexpr std::string_view kUncAfterPrefix = "UNC\\";

std::expected<common::Path, std::string> system_app_data() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::unexpected(std::string(kMsgNoAppData));
  return *folder;
}

void print_stderr(std::string_view text) {
  std::cerr << text;
  std::cerr.flush();
}

}  // namespace

common::Path strip_verbatim_prefix(const common::Path& path) {
  const std::string text = path.string();
  if (!text.starts_with(kVerbatimPrefix)) return path;
  std::string_view rest = std::string_view(text).substr(kVerbatimPrefix.size());
  if (rest.starts_with(kUncAfterPrefix)) return path;
  return common::Path(std::string(rest));
}

bool wizard_should_show(const common::Path& app_data) {
  std::error_code ec;
  return !std::filesystem::is_regular_file(app_data / common::kSetupDoneFile, ec);
}

std::string wizard_init_script(std::string_view wizard_secret) {
  const std::string secret = common::Json(std::string(wizard_secret)).dump();
  // Decided by the document itself when its scripts start, with the one test of the own origin:
  // an error page or any other document shown under an own address does not get the secret.
  return "(function () {\n"
         "  if (!" +
         common::own_document_test_script() +
         ") return;\n"
         "  Object.defineProperty(window, \"" +
         std::string(kWizardSecretGlobal) +
         "\", {\n"
         "    value: " +
         secret +
         ", writable: false, configurable: false, enumerable: false\n"
         "  });\n"
         "})();\n";
}

bool tcp_port_probe(std::uint16_t port) {
  const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // As a server would bind: a port left in TIME_WAIT by an earlier run is not held.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = platform::loopback_address(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd.get(), 1) == 0;
}

std::expected<SetupOutcome, std::string> setup_main_app(const SetupInputs& inputs, app::App& application,
                                                        const SetupEnvironment& env) {
  const auto print = env.print_to_stderr ? env.print_to_stderr : print_stderr;

  // The two folders, without the verbatim prefix from here on.
  const common::Path product_root = inputs.product_root;
  auto app_data = env.app_data_dir ? env.app_data_dir() : system_app_data();
  if (!app_data) return std::unexpected(app_data.error());
  const ShellPaths paths{strip_verbatim_prefix(product_root), strip_verbatim_prefix(*app_data)};

  // Web-view stores of earlier runs.
  const auto profile = env.profile_dir ? env.profile_dir() : platform::profile_dir();
  const auto kept = window_core::cleanup_webview_stores(paths.data_dir, profile);
  if (!kept.empty()) print(window_core::kept_stores_note(kept.size()));

  // The running version.
  const std::string version(context::kVersionText);

  // The update road, and this start counted in the record of a freshly installed version.
  const update::RoadSteps road_steps = shell_road_steps(application, env);
  auto road =
      update::UpdateRoad::make(update::RoadSettings{.app_data = paths.data_dir,
                                                    .running_version = version,
                                                    .updater = application.try_state<update::updater::UpdaterHost>()},
                               road_steps);
  if (!road) return std::unexpected(road.error());
  const std::shared_ptr<update::UpdateRoad> update_road = *road;
  if (update_road->count_this_start() == update::RollbackOutcome::restore_started) {
    // The restore helper waits for this process: it ends now, with no quit sequence (no sidecar
    // exists yet) and no event-loop exit.
    if (env.end_process) {
      env.end_process(0);
      return std::unexpected(std::string(kMsgEndedForRestore));
    }
    platform::end_process_now(0);
  }

  const std::optional<update::PendingUpdate> pending_update = update_road->counted_record();

  // An earlier restore that did not finish.
  update_road->report_unfinished_restore();

  // This start's secrets and the wizard init script.
  auto wizard_secret = sidecar::make_secret(env.random_source, kMsgNoRandomWizard);
  if (!wizard_secret) return std::unexpected(wizard_secret.error());
  if (!sidecar::is_lower_hex_secret(*wizard_secret)) return std::unexpected(std::string(kMsgWizardSecretNotHex));
  std::string init_script = wizard_init_script(*wizard_secret);
  auto ui_secret = sidecar::UiSecret::make(paths.data_dir, env.random_source);
  if (!ui_secret) return std::unexpected(ui_secret.error());
  auto quick_unlock_key = sidecar::make_secret(env.random_source, kMsgNoRandomQuickUnlock);
  if (!quick_unlock_key) return std::unexpected(quick_unlock_key.error());

  // The page gate of the loopback interfaces.
  std::string gate_script = sidecar::build_gate_script();

  // The UI secret of an earlier run.
  if (auto cleared = (*ui_secret)->clear_stale(); !cleared) return std::unexpected(cleared.error());

  // The setup service's port.
  const bool port_held_at_start = !tcp_port_probe(env.setup_service_port);
  if (port_held_at_start)
    print(std::string(kPortHeldPrefix) + std::to_string(env.setup_service_port) + std::string(kPortHeldSuffix) + "\n");

  // The shared state; the sidecar code finds its own part of it under its own type.
  auto state = std::make_shared<ShellState>();
  state->sidecar.paths = paths;
  state->sidecar.wizard_secret = *wizard_secret;
  state->sidecar.quick_unlock_key = *quick_unlock_key;
  state->sidecar.ui_secret = *ui_secret;
  state->sidecar.app_version = version;
  state->sidecar.spawned = inputs.sidecar_spawned ? inputs.sidecar_spawned : std::make_shared<std::atomic<bool>>(false);
  state->update_road = update_road;
  // What the road reaches of the shell from here on.
  if (auto attached = update_road->attach_shell(shell_road_reach(state, road_steps)); !attached)
    return std::unexpected(attached.error());
  // The context every worker and handler is handed from here on; nothing finds it in the application.
  auto made = make_shell_context(state, env.context);
  if (!made) return std::unexpected(made.error());
  const std::shared_ptr<ShellContext> context = *made;

  // The window plan.
  SetupOutcome outcome{
      .paths = paths,
      .plan = WindowPlan{.gate_script = std::move(gate_script),
                         .wizard_init_script = std::move(init_script),
                         .show_wizard = wizard_should_show(paths.data_dir)},
      .port_held_at_start = port_held_at_start,
      .product_root = inputs.product_root,
      .recheck = inputs.recheck,
      .mark = inputs.mark,
      .pending_update = pending_update,
      .update_road = update_road,
      .context = context,
  };

  // The tray, its tooltip record and the handles the threads keep.
  auto tray = build_shell_tray(application, context);
  if (!tray) return std::unexpected(tray.error());
  outcome.tray = *tray;
  const ShellTrayItems& items = tray->items;

  // The five worker threads, in this order; each owns its copies and holds the application weakly.
  const StartWorker start = env.start_worker ? env.start_worker : application_workers(application);
  const platform::app::WeakApp weak = application;
  const common::Path voice_status = paths.data_dir / common::kVoiceStatusFile;
  start(kMicIndicatorWorker, [weak, owned = MicIndicatorInputs{
                                        .voice_status_file = voice_status,
                                        .voice_page_status_file = paths.data_dir / common::kVoicePageStatusFile,
                                        .item = items.mic_indicator,
                                        .tooltip = tray->tooltip,
                                        .clock = env.clock,
                                    }](std::stop_token stop) { mic_indicator_thread(weak, owned, stop); });
  start(kUpdateHealthWorker, [update_road](std::stop_token stop) { update_road->first_launch_check(stop); });
  start(kPortWatchWorker, [weak, owned = PortWatchInputs{
                                     .context = context,
                                     .app_data = paths.data_dir,
                                     .wizard_secret = *wizard_secret,
                                     .paths = paths,
                                     .update_check_item = items.update_check,
                                     .open_item = items.open,
                                     .dashboard_item = items.dashboard,
                                     .port_held_at_start = port_held_at_start,
                                     .clock = env.clock,
                                     .update_road = update_road,
                                 }](std::stop_token stop) { port_watch(weak, owned, stop); });
  start(kUiSecretWorker,
        [weak, owned = UiGateInputs{.context = context,
                                    .paths = paths,
                                    .ui_secret = state->sidecar.ui_secret,
                                    .clock = env.clock}](std::stop_token stop) { ui_gate_thread(weak, owned, stop); });
  start(kStatusWatchWorker, [weak, owned = StatusWatchInputs{
                                       .context = context,
                                       .product_root = inputs.product_root,
                                       .paths = paths,
                                       .voice_enabled_file = paths.data_dir / common::kVoiceEnabledFile,
                                       .voice_status_file = voice_status,
                                       .plan = outcome.plan,
                                       .status_item = items.status,
                                       .update_status_item = items.update_status,
                                       .wake_toggle_item = items.wake_toggle,
                                       .tooltip = tray->tooltip,
                                       .recheck = inputs.recheck,
                                       .mark = inputs.mark,
                                       .clock = env.clock,
                                       .update_road = update_road,
                                   }](std::stop_token stop) { status_watch_thread(weak, owned, stop); });
  return outcome;
}

}  // namespace vostrel::shell
