#include "shell/shell_setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "common/crypto.hpp"
#include "common/event_log.hpp"
#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "common/utf8.hpp"
#include "context/app_config.hpp"
#include "platform/paths.hpp"
#include "window_core/webview_store_cleanup.hpp"

namespace vostrel::shell {

namespace {

namespace app = platform::app;

// A note longer than this is not one robocopy exit code and a line end: it is left alone.
constexpr std::uint64_t kRestoreNoteCap = 64 * 1024;
constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
constexpr std::string_view kUncAfterPrefix = "UNC\\";

std::expected<std::string, std::string> system_random(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::expected<common::Path, std::string> system_app_data() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::unexpected(std::string(kMsgNoAppData));
  return *folder;
}

void print_stderr(std::string_view text) {
  std::cerr << text;
  std::cerr.flush();
}

std::expected<std::string, std::string> make_secret(const SetupEnvironment& env, std::string_view failure) {
  auto bytes = env.random_source ? env.random_source(kSecretBytes) : system_random(kSecretBytes);
  if (!bytes) return std::unexpected(std::string(failure) + bytes.error());
  if (bytes->size() != kSecretBytes)
    return std::unexpected(std::string(failure) + "the source gave " + std::to_string(bytes->size()) + " bytes");
  return common::to_hex_lower(*bytes);
}

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view white = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(white);
  return text.substr(first, last - first + 1);
}

// Logs an unfinished restore once, then lets the note go.
void report_unfinished_restore(const common::Path& app_data) {
  const common::Path note = app_data / kRollbackFolder / kRestoreFailedFile;
  auto text = common::read_regular_file_nofollow(note, kRestoreNoteCap);
  if (!text) return;
  auto line = restore_failed_line(*text);
  if (!line) return;
  common::log_event(*line);
  std::error_code ignored;
  std::filesystem::remove(note, ignored);
}

// Only a missing file lets the step go on; anything else in its place (a folder, a refusal)
// could keep a stale secret alive.
std::expected<void, std::string> clear_stale_ui_secret(const common::Path& app_data) {
  const common::Path file = app_data / kSecretsFolder / kUiSecretFile;
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(std::string(kMsgClearUiSecret) + common::io_error_from_errno(errno).message);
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
  return !std::filesystem::is_regular_file(app_data / kSetupDoneFile, ec);
}

std::string wizard_init_script(std::string_view wizard_secret) {
  const std::string secret = common::Json(std::string(wizard_secret)).dump();
  const std::string scheme = common::Json(std::string(common::kOwnScheme) + ":").dump();
  const std::string host = common::Json(std::string(common::kOwnOriginHost)).dump();
  // The same test as common::is_own_origin: the own scheme, the host "localhost" in any letter
  // case, no port, no user name, no password. No http(s) host counts, whatever its name.
  return "(function () {\n"
         "  var here = new URL(window.location.href);\n"
         "  if (here.protocol !== " + scheme + " || here.hostname.toLowerCase() !== " + host +
         " || here.port !== \"\" || here.username !== \"\" || here.password !== \"\") return;\n"
         "  Object.defineProperty(window, \"" + std::string(kWizardSecretGlobal) + "\", {\n"
         "    value: " + secret + ", writable: false, configurable: false, enumerable: false\n"
         "  });\n"
         "})();\n";
}

bool is_lower_hex_secret(std::string_view secret) {
  if (secret.size() < 32) return false;
  for (char c : secret)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool tcp_port_probe(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As a server would bind: a port left in TIME_WAIT by an earlier run is not held.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

std::optional<std::string> restore_failed_line(std::string_view note) {
  if (!common::is_valid_utf8(note)) return std::nullopt;
  std::string line(kRestoreNotePrefix);
  line += trim_white(note);
  line += kRestoreNoteSuffix;
  return line;
}

std::shared_ptr<ShellState> shell_state(const app::App& application) { return application.try_state<ShellState>(); }

std::shared_ptr<SetupOutcome> setup_outcome(const app::App& application) {
  return application.try_state<SetupOutcome>();
}

std::expected<SetupOutcome, std::string> setup_main_app(const SetupInputs& inputs, app::App& application,
                                                        const SetupEnvironment& env) {
  const auto print = env.print_to_stderr ? env.print_to_stderr : print_stderr;

  // 1-3: the two folders, without the verbatim prefix from here on.
  const common::Path product_root = inputs.product_root;
  auto app_data = env.app_data_dir ? env.app_data_dir() : system_app_data();
  if (!app_data) return std::unexpected(app_data.error());
  const ShellPaths paths{strip_verbatim_prefix(product_root), strip_verbatim_prefix(*app_data)};

  // 4-5: web-view stores of earlier runs.
  const auto profile = env.profile_dir ? env.profile_dir() : platform::profile_dir();
  const auto kept = window_core::cleanup_webview_stores(paths.data_dir, profile);
  if (!kept.empty()) print(window_core::kept_stores_note(kept.size()));

  // 6: the running version.
  const std::string version(context::kVersionText);

  // 7: TODO(unbuilt): count_update_launch(app-data folder, version); with a pending record whose
  // `to` is this version and whose `tries` reached 4, roll_back_update (exit 0 when it restores).
  // The record as answered goes to the update-health thread.
  (void)version;

  // 8: an earlier restore that did not finish.
  report_unfinished_restore(paths.data_dir);

  // 9-13: this start's secrets and the wizard init script.
  auto wizard_secret = make_secret(env, kMsgNoRandomWizard);
  if (!wizard_secret) return std::unexpected(wizard_secret.error());
  if (!is_lower_hex_secret(*wizard_secret)) return std::unexpected(std::string(kMsgWizardSecretNotHex));
  std::string init_script = wizard_init_script(*wizard_secret);
  auto ui_secret = make_secret(env, kMsgNoRandomUi);
  if (!ui_secret) return std::unexpected(ui_secret.error());
  auto quick_unlock_key = make_secret(env, kMsgNoRandomQuickUnlock);
  if (!quick_unlock_key) return std::unexpected(quick_unlock_key.error());

  // 14: TODO(unbuilt): the gate script (build_gate_script); the plan carries none until then.
  std::string gate_script;

  // 15: the UI secret of an earlier run.
  if (auto cleared = clear_stale_ui_secret(paths.data_dir); !cleared) return std::unexpected(cleared.error());

  // 16: the setup service's port.
  const bool port_held_at_start = !tcp_port_probe(env.setup_service_port);
  if (port_held_at_start)
    print(std::string(kPortHeldPrefix) + std::to_string(env.setup_service_port) + std::string(kPortHeldSuffix) + "\n");

  // 17: the shared state; the sidecar code finds its own part of it under its own type.
  auto state = std::make_shared<ShellState>();
  state->paths = paths;
  state->wizard_secret = *wizard_secret;
  state->quick_unlock_key = *quick_unlock_key;
  state->ui_secret = *ui_secret;
  state->app_version = version;
  state->spawned = inputs.sidecar_spawned ? inputs.sidecar_spawned : std::make_shared<std::atomic<bool>>(false);
  application.manage<ShellState>(state);
  application.manage<sidecar::SidecarState>(std::shared_ptr<sidecar::SidecarState>(state, state.get()));

  // 18: the window plan.
  SetupOutcome outcome{
      .paths = paths,
      .plan = WindowPlan{.gate_script = std::move(gate_script),
                         .wizard_init_script = std::move(init_script),
                         .show_wizard = wizard_should_show(paths.data_dir)},
      .port_held_at_start = port_held_at_start,
      .product_root = inputs.product_root,
      .recheck = inputs.recheck,
      .mark = inputs.mark,
  };

  // 19: TODO(unbuilt): the tray "tray" with its nine items, TrayTooltipState ("Starting…") and the
  // tooltip "Vostrel - Starting…"; a failure of the tray fails the step with the framework's error.

  // 20: TODO(unbuilt): the five detached worker threads, in this order: microphone indicator,
  // update health, port watch (with port_held_at_start), UI-secret worker, status watch (with the
  // product root as handed over, the window plan and the two runtime-check callbacks); a thread
  // that does not start panics with "failed to spawn thread".
  return outcome;
}

}  // namespace vostrel::shell
