// `vostrel-devtool update-check` against the TLS test server with a minisign-signed package:
// one line and the exit status for a staged update, no update and a failure.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/check/update_fixture.hpp"

namespace vostrel::update {
namespace {

// Adds nothing to the base fixture but a suite name of its own. The server, the signing key, the
// test CA and the folders that the test uses are inherited members.
class UpdateCheckDevtoolTest : public checkfx::UpdateServerTest {};

TEST_F(UpdateCheckDevtoolTest, OneLinePerOutcome) {
  common::Path package = make_package("pkg", 80'000);
  checkfx::MinisignKey other(dir_ / "other");
  // Both manifests offer the same version and the same package; they differ only in the key that
  // signed it. The foreign one can therefore fail on nothing but its signature.
  common::Json routes = {{"/pkg", {{"body_file", package.string()}}},
                         {"/latest.json", {{"body", manifest("1.3.0", "/pkg", key_->sign_b64(package)).dump()}}},
                         {"/foreign.json", {{"body", manifest("1.3.0", "/pkg", other.sign_b64(package)).dump()}}}};
  server_->set_routes(routes);
  // The staged path holds the offered version, 1.3.0, and not the running one.
  const std::string staged = (app_data_ / "update-staging" / "1.3.0" / "update.bin").string();
  struct Case {
    const char* name;
    std::string endpoint;
    const char* running;
    int status;
    std::string line;  // the whole line, or its start for failures
  };
  // The first two cases share an endpoint, so the running version alone decides: 1.2.3 is below
  // 1.3.0 and stages, while 1.3.0 equals it and does not. The last case names the address itself
  // instead of the host in kUpdateHost.
  const Case cases[] = {
      {"a newer release", url("/latest.json"), "1.2.3", 0, "update ready 1.3.0 " + staged},
      {"the running version", url("/latest.json"), "1.3.0", 0, "no update"},
      {"another key's signature", url("/foreign.json"), "1.0.0", 1, "failed: "},
      {"an endpoint the URL rules refuse", "https://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json",
       "1.0.0", 1, "failed: updates not available"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The port is known only at run time, so --resolve is built here to send the update host at
    // that port to the local server.
    std::string cmd = test::built_file(VOSTREL_DEVTOOL) + " update-check --endpoint '" + c.endpoint + "' --pubkey '" +
                      (dir_ / "key" / "key.pub").string() + "' --app-data '" + app_data_.string() +
                      "' --current-version " + c.running + " --ca '" + ca_.ca_cert.string() + "' --resolve " +
                      checkfx::kUpdateHost + ":" + std::to_string(server_->port()) + ":127.0.0.1 2>/dev/null";
    int status = test::run_shell(cmd, &out);
    EXPECT_EQ(status, c.status) << c.name << ": " << out;
    EXPECT_TRUE(out.starts_with(c.line)) << c.name << ": " << out;
    // The prefix test above would accept further output, so the line breaks are counted too.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
  }
  // sha256sum prints 64 hex digits and then the file name. The names differ, so only the digits
  // are compared. This runs after the loop, so the staged file must also outlast the later cases
  // that stage nothing.
  auto summed = checkfx::command_output("sha256sum '" + staged + "'");
  EXPECT_EQ(summed.substr(0, 64), checkfx::command_output("sha256sum '" + package.string() + "'").substr(0, 64));
}

}  // namespace
}  // namespace vostrel::update
