// read-manifest, vet-updater, semver-compare and rfc3339: the updater's readers and the shell's
// settings vetting from the command line.
#include <cstdio>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/semver.hpp"
#include "context/app_config.hpp"
#include "devtool.hpp"
#include "update/settings_vetting.hpp"
#include "update/updater/errors.hpp"
#include "update/updater/manifest.hpp"

namespace vostrel::devtool {
namespace {

namespace upd = vostrel::update::updater;

// Settings files are small; anything larger than this is not a settings object.
constexpr std::uint64_t kSettingsFileCap = 1024 * 1024;

int print_line(const std::string& text, int code) {
  std::printf("%s\n", text.c_str());
  return code;
}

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

const Registration r1({"read-manifest", "FILE [--target T]", read_manifest});
const Registration r2({"vet-updater", "[--config FILE]", vet_updater});
const Registration r3({"semver-compare", "A B", semver_compare});
const Registration r4({"rfc3339", "TEXT", rfc3339});

}  // namespace
}  // namespace vostrel::devtool
