/*
 * Turns the registration options and the parsed settings into one stored state, then derives from
 * it the options and the `Updater` for each use. updater_setup must run first, since
 * updater_options_from_state panics while the slot is empty. Each use works on copies of the
 * stored record, so changing one set of options leaves the next untouched. shell_updater walks the
 * whole path: options from the state, its own time limit and client step, then build_updater,
 * which settles the endpoints and the program's folder.
 */
#include "update/updater/component.hpp"

#include <system_error>

#include "common/panic.hpp"
#include "platform/update_target.hpp"

namespace vostrel::update::updater {

// The test and the store share one lock, so of two racing set-ups exactly one gets true.
bool UpdaterStateSlot::store_once(UpdaterState state) {
  std::lock_guard lock(mutex_);
  if (state_) return false;
  state_ = std::make_shared<const UpdaterState>(std::move(state));
  return true;
}

// The caller shares ownership of a const record, so it can go on reading after the lock is
// released.
std::shared_ptr<const UpdaterState> UpdaterStateSlot::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

UpdaterPluginOptions updater_builder_new() { return UpdaterPluginOptions{}; }

void updater_setup(UpdaterHost& host, const UpdaterPluginOptions& options, const Config& config) {
  Config settings = config;
  if (options.pubkey_override) settings.pubkey = *options.pubkey_override;
  // The options' arguments follow the configured ones: ["a"] and ["b"] become ["a", "b"]. Without
  // a `windows` member there is no list to extend, and they are not stored.
  if (settings.windows)
    settings.windows->installerArgs.insert(settings.windows->installerArgs.end(), options.installer_args.begin(),
                                           options.installer_args.end());
  host.state->store_once(
      UpdaterState{std::move(settings), options.extra_headers, options.target_override, options.default_comparator});
}

UpdaterOptions updater_options_from_state(const UpdaterHost& host) {
  auto state = host.state ? host.state->get() : nullptr;
  if (!state) common::panic("state not managed for the type `UpdaterState`; register it first");
  UpdaterOptions options;
  options.app_name = host.package_name;
  options.current_version = host.package_version;
  options.settings = state->settings;
  // This list already holds the registration options' arguments, joined in updater_setup; adding
  // them again here would double them.
  if (state->settings.windows) options.installer_args = state->settings.windows->installerArgs;
  set_updater_headers(options, state->extra_headers);
  if (state->target_override) options.target = state->target_override;
  // An absent record panics, while a present but empty one just adds no arguments.
  if (!host.environment_args) common::panic("state not managed for the environment record; register it first");
  if (!host.environment_args->empty())
    options.executable_args.insert(options.executable_args.end(), host.environment_args->begin(),
                                   host.environment_args->end());
  if (state->default_comparator) options.version_comparator = state->default_comparator;
  options.before_exit = host.cleanup_before_exit;
  return options;
}

void set_updater_headers(UpdaterOptions& options, HeaderMap headers) { options.headers = std::move(headers); }

void set_updater_proxy(UpdaterOptions& options, common::Url proxy) { options.proxy = std::move(proxy); }

std::expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code ec;
  // On Linux this link names the running program's file, whatever the working directory or the
  // name it was started by.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::expected<Updater, UpdaterError> build_updater(
    const UpdaterOptions& options,
    const std::function<std::expected<std::filesystem::path, std::string>()>& current_exe) {
  // An override replaces the configured endpoints as a whole, so an empty override ends in
  // NoEndpoints even when the settings list some.
  std::vector<common::Url> endpoints =
      options.endpoints_override ? *options.endpoints_override : options.settings.endpoints;
  if (endpoints.empty()) return std::unexpected(make_error(UpdaterErrorKind::NoEndpoints));
  // The operating system is asked even when the options name a path: not knowing the running
  // program is a fault either way.
  auto exe = current_exe ? current_exe() : current_executable_path();
  if (!exe) return std::unexpected(make_error(UpdaterErrorKind::Io, exe.error()));
  std::filesystem::path executable = options.executable_path ? *options.executable_path : *exe;
  std::filesystem::path folder = executable.parent_path();
  // A bare name such as "app" has no parent and fails here; "/opt/app/run" gives "/opt/app".
  if (folder.empty()) return std::unexpected(make_error(UpdaterErrorKind::NoExtractPath));
  return Updater{options, std::move(endpoints), std::string(platform::this_update_target().arch), std::move(executable),
                 std::move(folder)};
}

HttpClientBuilder restrict_update_client(bool allow_plain_http, HttpClientBuilder builder) {
  builder.verify_certificates = true;
  builder.verify_host_names = true;
  builder.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kShellReadTimeout);
  builder.follow_redirects = false;
  // The flag is only ever raised: a builder that arrives with https_only set keeps it, even when
  // plain http is allowed.
  if (!allow_plain_http) builder.https_only = true;
  return builder;
}

std::optional<Updater> shell_updater(const UpdaterHost& host) {
  UpdaterOptions options = updater_options_from_state(host);
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kShellCheckTimeout);
  options.client_step = [](HttpClientBuilder builder) { return restrict_update_client(false, std::move(builder)); };
  auto updater = build_updater(options, host.current_exe);
  // Only build errors become an empty result; the panics for missing state happen earlier and are
  // not caught.
  if (!updater) return std::nullopt;
  return std::move(*updater);
}

}  // namespace vostrel::update::updater
