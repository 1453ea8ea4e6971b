// extract, activate and decide: the runtime's extraction, activation and the start decision over
// an app-data folder, with the catalog read from a file. For development only: the program itself
// reads no catalog but its built-in one.
#include <cstdio>

#include "common/app_data_files.hpp"
#include "common/io.hpp"
#include "devtool.hpp"
#include "platform/host_target.hpp"
#include "provisioning/catalog.hpp"
#include "provisioning/runtime_activate.hpp"
#include "provisioning/runtime_extract.hpp"
#include "provisioning/start_decision.hpp"
#include "sidecar/runtime_command.hpp"

namespace vostrel::devtool {
namespace {

using common::Path;

constexpr std::string_view kTarget = platform::kHostRuntimeTarget;

struct Inputs {
  std::string catalog_text;
  provisioning::TrustedCatalog catalog;
  Path app;
};

// Reads --catalog and --app-data; prints the error and answers false when they do not serve.
bool read_inputs(const char* name, const Args& args, Inputs& in, bool need_catalog_read = true) {
  const std::string catalog_file = option_value(args, "--catalog");
  const std::string app = option_value(args, "--app-data");
  if (catalog_file.empty() || app.empty()) {
    usage_error(name);
    return false;
  }
  auto text = common::read_file(catalog_file);
  if (!text) {
    std::printf("%s\n", text.error().message.c_str());
    return false;
  }
  in.catalog_text = std::move(*text);
  // Absolute, as the program's own app-data folder always is: runtime commands run with the
  // runtime folder as their working folder.
  in.app = std::filesystem::absolute(app);
  if (!need_catalog_read) return true;
  auto catalog = provisioning::read_trusted_catalog(in.catalog_text);
  if (!catalog) {
    std::printf("%s\n", catalog.error().message.c_str());
    return false;
  }
  in.catalog = std::move(*catalog);
  return true;
}

int report(const common::IoResult<Path>& r) {
  return r ? print_line(r->string(), 0) : print_line(r.error().message, 2);
}

int extract(const Args& args) {
  Inputs in;
  if (!read_inputs("extract", args, in)) return 2;
  const auto* pin = provisioning::find_runtime_pin(in.catalog, kTarget);
  if (!pin) {
    std::printf("%s\n", provisioning::kMsgNoApprovedRuntime);
    return 2;
  }
  auto parts =
      provisioning::list_runtime_archive_parts(in.catalog.artifacts, kTarget, in.app / common::kDownloadsFolder);
  return report(provisioning::extract_runtime_archive(in.app, provisioning::runtime_folder_name(*pin), parts,
                                                      pin->bundleSha256, pin->sourceManifestSha256));
}

int activate(const Args& args) {
  Inputs in;
  if (!read_inputs("activate", args, in)) return 2;
  auto health = [](const Path& runtime, const Path& data) { return sidecar::runtime_health_check(runtime, data); };
  return report(provisioning::activate_runtime(in.catalog, kTarget, in.app, in.app, health));
}

int decide(const Args& args) {
  Inputs in;
  if (!read_inputs("decide", args, in, false)) return 2;
  auto folder = provisioning::choose_start_runtime(provisioning::StartEnvironment{in.app, in.catalog_text, nullptr});
  std::printf("%s\n", folder ? folder->c_str() : "none");
  return 0;
}

const Registration r1({"extract", "--catalog FILE --app-data DIR", extract});
const Registration r2({"activate", "--catalog FILE --app-data DIR", activate});
const Registration r3({"decide", "--catalog FILE --app-data DIR", decide});

}  // namespace
}  // namespace vostrel::devtool
