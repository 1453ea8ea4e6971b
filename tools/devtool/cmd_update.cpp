// read-manifest, vet-updater, semver-compare, rfc3339, update-check and update-install: the
// updater's readers, the shell's settings vetting, one whole update check and the install of a
// staged package (all but the installer's start) from the command line.
#include <sodium.h>

#include <cstdio>
#include <variant>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/semver.hpp"
#include "context/app_config.hpp"
#include "devtool.hpp"
#include "update/check_download.hpp"
#include "update/settings_vetting.hpp"
#include "update/update_install.hpp"
#include "update/updater/errors.hpp"
#include "update/updater/manifest.hpp"

namespace vostrel::devtool {
namespace {

namespace upd = vostrel::update::updater;

// Settings files are small; anything larger than this is not a settings object.
constexpr std::uint64_t kSettingsFileCap = 1024 * 1024;

// Positional arguments, with "--name VALUE" pairs left out.
Args positional(const Args& args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

int read_manifest(const Args& args) {
  Args files = positional(args);
  if (files.size() != 1) return usage_error("read-manifest");
  // One byte over the cap so that an oversized body is seen as such.
  auto body = common::read_file(files[0], upd::kManifestMaxBytes + 1);
  if (!body) return print_line(body.error().message, 2);
  auto release = upd::release_from_text(*body);
  if (!release) return print_line(release.error(), 1);
  common::Json out = upd::release_to_json(*release);
  if (has_flag(args, "--target")) {
    std::string target = option_value(args, "--target");
    auto platform = upd::release_platform_for(*release, target);
    if (!platform)
      return print_line(upd::updater_error_text(upd::make_error(upd::UpdaterErrorKind::TargetNotFound, target)), 1);
    out.erase("platforms");
    out["target"] = target;
    out["url"] = platform->url.href;
    out["signature"] = platform->signature;
  }
  return print_line(common::write_json_compact(out), 0);
}

int vet_updater(const Args& args) {
  if (!positional(args).empty()) return usage_error("vet-updater");
  common::Json settings;
  if (has_flag(args, "--config")) {
    auto text = common::read_file(option_value(args, "--config"), kSettingsFileCap);
    if (!text) return print_line(text.error().message, 2);
    auto value = common::read_json_strict(*text, {.max_depth = 128, .reject_duplicate_keys = true});
    if (!value) return print_line(value.error(), 2);
    settings = std::move(*value);
  } else {
    auto config = context::build_app_config();
    auto it = config.plugin_settings.find("updater");
    if (it == config.plugin_settings.end()) return print_line("no updater settings in the built-in configuration", 1);
    settings = it->second;
  }
  auto vetted = update::vet_updater_settings(settings, false);
  if (!vetted) return print_line(vetted.error(), 1);
  return print_line("available", 0);
}

int semver_compare(const Args& args) {
  if (args.size() != 2) return usage_error("semver-compare");
  auto a = common::parse_semver_lower_v(args[0]);
  if (!a) return print_line(a.error(), 2);
  auto b = common::parse_semver_lower_v(args[1]);
  if (!b) return print_line(b.error(), 2);
  return print_line(std::to_string(common::semver_compare(*a, *b)), 0);
}

int rfc3339(const Args& args) {
  if (args.size() != 1) return usage_error("rfc3339");
  auto parsed = common::parse_rfc3339(args[0]);
  if (!parsed) return print_line(parsed.error(), 1);
  auto written = common::format_rfc3339(*parsed);
  if (!written) return print_line(written.error(), 1);
  return print_line(std::to_string(common::rfc3339_unix_ms(*parsed)) + " " + *written, 0);
}

// The key file and settings texts are small.
constexpr std::uint64_t kKeyFileCap = 64 * 1024;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// One check as the shell's tray runs it, with the endpoint, key and running version given here:
// the settings vetted, the release checked, the package downloaded, verified and staged under
// --app-data. Prints "update ready VERSION PATH", "no update" or "failed: TEXT".
int update_check(const Args& args) {
  if (!positional(args).empty()) return usage_error("update-check");
  for (const char* required : {"--endpoint", "--pubkey", "--app-data", "--current-version"})
    if (!has_flag(args, required)) return usage_error("update-check");
  auto key_text = common::read_file(option_value(args, "--pubkey"), kKeyFileCap);
  if (!key_text) return print_line("failed: " + key_text.error().message, 1);
  auto version = common::parse_semver(option_value(args, "--current-version"));
  if (!version) return print_line("failed: " + version.error(), 1);

  common::Json settings = {{"endpoints", {option_value(args, "--endpoint")}}, {"pubkey", base64(*key_text)}};
  auto config = upd::updater_config_from_json(settings);
  if (!config) return print_line("failed: " + config.error(), 1);
  if (auto vetted = update::vet_updater_settings(settings, false); !vetted)
    return print_line("failed: updates not available: " + vetted.error(), 1);

  upd::UpdaterOptions options;
  options.app_name = "vostrel-shell";
  options.current_version = *version;
  options.settings = *config;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(upd::kShellCheckTimeout);
  options.client_step = [](upd::HttpClientBuilder b) { return upd::restrict_update_client(false, std::move(b)); };
  auto updater = upd::build_updater(options);
  if (!updater) return print_line("failed: " + upd::updater_error_text(updater.error()), 1);

  update::CheckEnvironment env;
  if (has_flag(args, "--ca")) env.network.ca_file = option_value(args, "--ca");
  if (has_flag(args, "--resolve")) env.network.resolve.push_back(option_value(args, "--resolve"));
  update::ReadyUpdate nothing_waits;
  env.ready = &nothing_waits;
  env.service_holds_update = [] { return false; };
  auto outcome = update::check_and_download_update(*updater, option_value(args, "--app-data"), env);
  if (auto error = std::get_if<upd::UpdaterError>(&outcome))
    return print_line("failed: " + upd::updater_error_text(*error), 1);
  if (std::holds_alternative<update::NoUpdate>(outcome)) return print_line("no update", 0);
  const auto& ready = std::get<update::ReadyUpdateRecord>(outcome);
  return print_line("update ready " + ready.update.version + " " + ready.package_path.string(), 0);
}

// The install of a staged package as the shell's install thread runs it, over the marked program
// folder given here: the digest checked from the open file, the kept copy, the pending record and
// the package unpacked for the installer, which is not started. Prints "unpacked FOLDER" or
// "failed"; the unpacked folder is left for the caller.
int update_install(const Args& args) {
  if (!positional(args).empty()) return usage_error("update-install");
  for (const char* required : {"--app-data", "--package", "--sha256", "--program-folder", "--from", "--to", "--temp"})
    if (!has_flag(args, required)) return usage_error("update-install");
  update::ReadyUpdateRecord ready;
  ready.update.app_name = "vostrel";
  ready.update.version = option_value(args, "--to");
  ready.package_path = option_value(args, "--package");
  const auto digest = common::from_hex(option_value(args, "--sha256"));
  if (!digest || digest->size() != ready.package_sha256.size())
    return print_line("failed: --sha256 is not 64 hex digits", 2);
  std::copy(digest->begin(), digest->end(), ready.package_sha256.begin());
  std::string unpacked;
  update::InstallSteps steps;
  steps.program = common::Path(option_value(args, "--program-folder")) / "vostrel";
  steps.log = [](std::string_view) {};
  steps.launch.temp_root = option_value(args, "--temp");
  steps.launch.start = [&](const update::InstallerLaunch& launch, const common::Path&) -> common::IoResult<void> {
    unpacked = launch.temp_dir.string();
    return {};
  };
  steps.launch.end_process = [](int) {};
  const auto installed =
      update::install_staged_update(ready, option_value(args, "--from"), option_value(args, "--app-data"), steps);
  if (!installed) return print_line("failed", 1);
  return print_line("unpacked " + unpacked, 0);
}

const Registration r1({"read-manifest", "FILE [--target T]", read_manifest});
const Registration r2({"vet-updater", "[--config FILE]", vet_updater});
const Registration r3({"semver-compare", "A B", semver_compare});
const Registration r4({"rfc3339", "TEXT", rfc3339});
const Registration r5({"update-check",
                       "--endpoint URL --pubkey FILE --app-data DIR --current-version V [--ca FILE] "
                       "[--resolve HOST:PORT:ADDRESS]",
                       update_check});
const Registration r6({"update-install",
                       "--app-data DIR --package FILE --sha256 HEX --program-folder DIR --from V --to V --temp DIR",
                       update_install});

}  // namespace
}  // namespace vostrel::devtool
