// The updater component: the options it is registered with, the state its set-up step stores,
// the options and `Updater` built from that state for each use, the `Update` a check builds,
// and the restrictions the shell puts on the HTTP client of its own checks.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/semver.hpp"
#include "common/url.hpp"
#include "update/updater/config.hpp"
#include "update/updater/errors.hpp"
#include "update/updater/manifest.hpp"

namespace vostrel::update::updater {

using HeaderMap = std::vector<std::pair<std::string, std::string>>;
using OsString = std::string;
// Tells whether a release is an update for the running version.
using VersionComparator = std::shared_ptr<const std::function<bool(const common::SemVersion&, const RemoteRelease&)>>;

// What an HTTP client of the updater is built with. The check applies the settings' flags and
// limits, then the client step, then builds the client from the result.
struct HttpClientBuilder {
  std::string user_agent;
  bool verify_certificates = true;
  bool verify_host_names = true;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Limit on the wait for the response and on every later wait for more of its body.
  std::optional<std::chrono::milliseconds> read_timeout;
  bool follow_redirects = true;
  bool https_only = false;
  std::optional<common::Url> proxy;
  bool no_proxy = false;
};

using ClientStep = std::function<HttpClientBuilder(HttpClientBuilder)>;

inline constexpr const char* kUpdaterPluginName = "updater";
inline constexpr std::chrono::seconds kShellCheckTimeout{15};
inline constexpr std::chrono::seconds kShellReadTimeout{15};

struct UpdaterPluginOptions {
  HeaderMap extra_headers;
  std::vector<OsString> installer_args;
  std::optional<std::string> pubkey_override;
  std::optional<std::string> target_override;
  VersionComparator default_comparator;
};

struct UpdaterState {
  Config settings;
  HeaderMap extra_headers;
  std::optional<std::string> target_override;
  VersionComparator default_comparator;
};

struct UpdaterOptions {
  std::string app_name;
  common::SemVersion current_version;
  Config settings;
  HeaderMap headers;
  std::optional<std::string> target;
  std::optional<std::filesystem::path> executable_path;
  std::vector<OsString> executable_args;
  std::vector<OsString> installer_args;
  std::optional<std::vector<common::Url>> endpoints_override;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<common::Url> proxy;
  bool no_proxy = false;
  VersionComparator version_comparator;
  std::function<void()> before_exit;
  ClientStep client_step;
};

struct Updater {
  UpdaterOptions options;
  std::vector<common::Url> endpoints;  // never empty
  std::string arch;
  std::filesystem::path executable_path;
  std::filesystem::path extract_path;  // the folder holding the executable
};

// What a check builds for a release it takes.
struct Update {
  Config settings;
  std::string app_name;
  std::string current_version;
  std::string version;
  std::string target;
  std::optional<common::OffsetDateTime> date;
  std::optional<std::string> notes;
  common::Url download_url;
  std::string signature;
  common::Json raw_json;
  HeaderMap headers;
  std::optional<std::chrono::milliseconds> timeout;  // a check never passes its own limit on
  std::optional<common::Url> proxy;
  bool no_proxy = false;
  ClientStep client_step;
  std::vector<OsString> executable_args;
  std::vector<OsString> installer_args;
  std::function<void()> before_exit;
};

// The managed-state slot of the application: stored once, read afterwards.
class UpdaterStateSlot {
 public:
  // Stores the state unless one is stored already; answers whether this one was kept.
  bool store_once(UpdaterState state);
  // The stored state; none before the set-up step ran.
  std::shared_ptr<const UpdaterState> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const UpdaterState> state_;
};

// What the component needs of the application it is registered with. environment_args is the
// framework's environment record (the program's command-line arguments); none when missing.
struct UpdaterHost {
  std::string package_name;
  common::SemVersion package_version;
  std::shared_ptr<UpdaterStateSlot> state = std::make_shared<UpdaterStateSlot>();
  std::optional<std::vector<OsString>> environment_args;
  std::function<void()> cleanup_before_exit;
  // The settings object as configured, for the shell's own vetting before it offers a check.
  common::Json settings_json;
  // Where the running program lies; asked of the operating system when empty.
  std::function<std::expected<std::filesystem::path, std::string>()> current_exe;
};

// The options in their default state; the application registers the plug-in with them through
// updater_app_plugin (app_plugin.hpp).
UpdaterPluginOptions updater_builder_new();

// The set-up step: the record with the options' overrides becomes the stored state. Always
// succeeds; a second call keeps the first state.
void updater_setup(UpdaterHost& host, const UpdaterPluginOptions& options, const Config& config);

// Options for one use. A missing state or environment record is a programming error: panics.
UpdaterOptions updater_options_from_state(const UpdaterHost& host);

void set_updater_headers(UpdaterOptions& options, HeaderMap headers);
void set_updater_proxy(UpdaterOptions& options, common::Url proxy);

// Fails with kind 0 (no endpoints), 1 (the program's path unknown) or 7 (no folder).
std::expected<Updater, UpdaterError> build_updater(
    const UpdaterOptions& options,
    const std::function<std::expected<std::filesystem::path, std::string>()>& current_exe = {});

// The updater of the shell's own check: 15 s per manifest request and the restricted client;
// none when it cannot be built (the error is dropped).
std::optional<Updater> shell_updater(const UpdaterHost& host);

// Verification back on whatever the settings say, 15 s read limit, no redirects, and https
// only unless allow_plain_http is set (the shell never sets it).
HttpClientBuilder restrict_update_client(bool allow_plain_http, HttpClientBuilder builder);

// The running program's path as the operating system knows it.
std::expected<std::filesystem::path, std::string> current_executable_path();

}  // namespace vostrel::update::updater
