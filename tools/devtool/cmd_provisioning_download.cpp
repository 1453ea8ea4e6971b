// catalog-check, verify-manifest and download: the trusted catalog, the runtime file check and the
// pinned download from the command line.
#include <cstdio>
#include <expected>
#include <string>

#include "common/io.hpp"
#include "devtool.hpp"
#include "platform/host_target.hpp"
#include "provisioning/catalog.hpp"
#include "provisioning/download.hpp"
#include "provisioning/manifest.hpp"
#include "support/provisioning_test_client.hpp"

namespace vostrel::devtool {
namespace {

namespace prov = vostrel::provisioning;

// Positional arguments: everything that is neither an option nor an option's value.
Args positional(const Args& args, std::initializer_list<const char*> with_value) {
  // With --dir in with_value, the arguments a --dir b c give a and c: b goes with its option.
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool takes_value = false;
    for (const char* o : with_value) takes_value = takes_value || args[i] == o;
    if (takes_value) {
      // Together with the loop's own step this passes over the option and its value. An option
      // that comes last just ends the loop.
      ++i;
      continue;
    }
    // This test has to follow the one above: dropping a value-taking option here would leave its
    // value behind as a positional argument.
    if (args[i].starts_with("--")) continue;
    out.push_back(args[i]);
  }
  return out;
}

// The trusted catalog in the file, or why the file could not be read or is no catalog.
std::expected<prov::TrustedCatalog, std::string> read_catalog_file(const std::string& path) {
  // Read errors and catalog errors are both reduced to their message, so callers have one kind of
  // failure to print.
  auto text = common::read_file(path);
  if (!text) return std::unexpected(text.error().message);
  auto catalog = prov::read_trusted_catalog(*text);
  if (!catalog) return std::unexpected(catalog.error().message);
  return std::move(*catalog);
}

int catalog_check(const Args& args) {
  if (args.size() != 1) return usage_error("catalog-check");
  auto catalog = read_catalog_file(args[0]);
  if (!catalog) return print_line(catalog.error(), 2);
  for (const auto& a : catalog->artifacts) {
    // The cast makes the size match %llu whatever type the platform uses for 64-bit integers.
    std::printf("artifact %s %s %llu %s %s %s\n", a.id.c_str(), a.target.c_str(),
                static_cast<unsigned long long>(a.size), a.sha256.c_str(), a.url.c_str(), a.license.c_str());
  }
  for (const auto& p : catalog->runtime) {
    std::printf("runtime %s bundle %s manifest %s folder %s\n", p.target.c_str(), p.bundleSha256.c_str(),
                p.sourceManifestSha256.c_str(), prov::runtime_folder_name(p).c_str());
  }
  return 0;
}

int verify_manifest(const Args& args) {
  // No option here takes a value, so the list is empty; --background is dropped by its leading
  // dashes and may stand anywhere among the three positional arguments.
  Args pos = positional(args, {});
  if (pos.size() != 3) return usage_error("verify-manifest");
  // The flag sets both trailing arguments of the check in opposite ways: true, false without it
  // and false, true with it.
  bool background = has_flag(args, "--background");
  // The foreground form is the strictest setting (model files hashed too); the background form is
  // the shell's periodic re-check.
  auto r = prov::verify_saved_manifest(pos[0], pos[1], pos[2], !background, background);
  if (!r) return print_line(r.error().message, 2);
  std::printf("ok\n");
  return 0;
}

int download(const Args& args) {
  std::string catalog_file = option_value(args, "--catalog");
  std::string id = option_value(args, "--id");
  std::string dir = option_value(args, "--dir");
  std::string ca = option_value(args, "--ca");
  if (catalog_file.empty() || id.empty() || dir.empty()) return usage_error("download");
  // The catalog is read before any client is built, so a bad file ends the command without a
  // download being tried.
  auto catalog = read_catalog_file(catalog_file);
  if (!catalog) return print_line(catalog.error(), 2);
  test::TestClientTrust trust;
  trust.ca_file = ca;
  // Without --ca the ordinary client is used. With it, the hook holds its own copy of trust and so
  // does not depend on this local variable.
  auto client = ca.empty()
                    ? prov::build_download_client()
                    : prov::build_download_client_with_hook([trust](void* h) { test::apply_test_trust(h, trust); });
  if (!client) return print_line(client.error().message, 2);
  // 101 is above any real percentage, so the first progress report is printed even at 0.
  std::uint64_t last_percent = 101;
  auto events = [&](std::string_view name, const common::Json& payload) {
    // A waiting event returns before the counters are looked up in the payload.
    if (name == prov::kEventComponentWaiting) {
      std::printf("waiting\n");
      std::fflush(stdout);
      return;
    }
    auto received = payload["received"].get<std::uint64_t>();
    auto total = payload["total"].get<std::uint64_t>();
    // A total of zero counts as 100, which avoids dividing by zero.
    std::uint64_t percent = total ? received * 100 / total : 100;
    // Prints once per whole percent: with a total of 1000, 501 gives 50 and is printed, 509 gives
    // 50 again and is skipped, 510 gives 51. The report where received equals total is printed
    // even if its percentage repeats.
    if (percent == last_percent && received != total) return;
    last_percent = percent;
    std::printf("%llu/%llu\n", static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    std::fflush(stdout);
  };
  // --no-events: no progress sink at all, to measure what the events cost.
  const bool no_events = has_flag(args, "--no-events");
  // The events callback refers to last_percent in this stack frame, so the emitter must not be
  // called after this function returns.
  auto r = prov::download_prerequisite(*catalog, id, platform::kHostRuntimeTarget, dir, true, **client,
                                       no_events ? prov::EventEmitter{} : prov::EventEmitter(events), id);
  if (!r) {
    std::printf("%s: %s\n", common::io_error_kind_name(r.error().kind), r.error().message.c_str());
    return 2;
  }
  std::printf("verified %s\n", r->c_str());
  return 0;
}

const Registration r1({"catalog-check", "FILE", catalog_check});
const Registration r2({"verify-manifest", "ROOT MANIFEST PIN [--background]", verify_manifest});
const Registration r3({"download", "--catalog FILE --id ID --dir DIR [--ca FILE] [--no-events]", download});

}  // namespace
}  // namespace vostrel::devtool
