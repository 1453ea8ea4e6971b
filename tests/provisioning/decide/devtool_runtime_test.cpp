// The devtool's extract, activate and decide over the runtime stand-in packed by GNU tar; the
// activation runs the stand-in's real health check through the runtime command line.
#include <gtest/gtest.h>

#include "common/app_data_files.hpp"
#include "common/json.hpp"
#include "provisioning/start_decision.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::provisioning {
namespace {

using common::Path;
using testfx::sh;
using testfx::shell_quote;

// One finished devtool call. The tests compare out byte for byte, so the newline that ends each
// printed answer is part of the expected text.
struct Run {
  int rc;
  std::string out;
};

// Both paths are shell-quoted, but command is pasted in as it stands, so it has to be a plain word
// such as "decide".
Run devtool(const std::string& command, const Path& catalog, const Path& app) {
  Run r;
  r.rc = test::run_shell(test::built_file(VOSTREL_DEVTOOL) + " " + command + " --catalog " +
                             shell_quote(catalog.string()) + " --app-data " + shell_quote(app.string()),
                         &r.out);
  return r;
}

// The steps build on one app folder and cannot be reordered: extract creates the runtime folder,
// activate writes the pointer to it, and decide prints the folder once that pointer exists.
TEST(DevtoolRuntime, ExtractActivateDecideOverTheStandIn) {
  test::TempDir root("vostrel-devtool-runtime");
  const Path tree = root / "tree";
  const Path app = root / "app";
  // The source tree is copied so that cleaning it cannot touch the checkout. Python caches are
  // dropped before packing, and -prune keeps find from descending into a folder that rm has just
  // deleted.
  sh("cp -a " + shell_quote((test::source_dir() / "tests" / "runtime_double").string()) + " " +
     shell_quote(tree.string()) + " && find " + shell_quote(tree.string()) +
     " -name __pycache__ -prune -exec rm -rf {} +");
  auto packed = testfx::pack_runtime(
      tree, {{"bundle.json", "apps", "double_common.py"}, {"runtime", "setup_service.py", "loopback_ui.py"}},
      app / "component-downloads");
  common::Json artifacts = common::Json::array();
  for (std::size_t i = 0; i < packed.parts.size(); ++i) {
    const auto& part = packed.parts[i];
    // Ids count from 1 while the loop counts from 0, so two parts become 001 and 002. The fixed
    // "00" gives three digits only up to nine parts.
    artifacts.push_back({{"id", "runtime-linux-x64-00" + std::to_string(i + 1)},
                         {"target", "linux-x64"},
                         {"url", "https://downloads.example/v1/linux-x64/" + part.sha256 + ".tar.gz"},
                         {"size", part.size},
                         {"sha256", part.sha256},
                         {"license", "Desktop Licence"}});
  }
  const Path catalog = root / "catalog.json";
  testfx::write_text(
      catalog,
      common::write_json_compact(
          {{"artifacts", artifacts},
           {"runtime",
            {{"linux-x64", {{"bundleSha256", packed.bundle_pin}, {"sourceManifestSha256", packed.manifest_pin}}}}}}));
  // The folder is named after the first 32 characters of the manifest pin, not the bundle pin.
  const Path folder = app / ("runtime-" + packed.manifest_pin.substr(0, 32));

  auto d1 = devtool("decide", catalog, app);
  EXPECT_EQ(d1.rc, 0);
  EXPECT_EQ(d1.out, "none\n");

  auto e1 = devtool("extract", catalog, app);
  EXPECT_EQ(e1.rc, 0);
  EXPECT_EQ(e1.out, folder.string() + "\n");
  auto e2 = devtool("extract", catalog, app);
  EXPECT_EQ(e2.rc, 2);
  EXPECT_EQ(e2.out, "output already exists\n");
  // Extracted but not active yet.
  EXPECT_EQ(devtool("decide", catalog, app).out, "none\n");

  auto a = devtool("activate", catalog, app);
  EXPECT_EQ(a.rc, 0) << a.out;
  EXPECT_EQ(a.out, folder.string() + "\n");
  // The previous entry is null because this is the first activation in the folder.
  EXPECT_EQ(common::read_file(app / "runtime-active.json").value_or(""),
            "{\"active\":\"" + folder.filename().string() + "\",\"previous\":null}");
  EXPECT_EQ(devtool("decide", catalog, app).out, folder.string() + "\n");

  // A failed check's marker sends the next start to setup once.
  testfx::write_text(app / common::kRuntimeCheckMarker, "");
  EXPECT_EQ(devtool("decide", catalog, app).out, "none\n");
  EXPECT_EQ(devtool("decide", catalog, app).out, folder.string() + "\n");
}

}  // namespace
}  // namespace vostrel::provisioning
