// The devtool's setup-request and setup-labels against the stand-in setup service on 18090.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "sidecar/setup_labels.hpp"
#include "sidecar/signed/stand_in.hpp"
#include "sidecar/signed_client.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::sidecar {
namespace {

using common::Json;

const std::string kSecret = "1d37319e16229ddfe21873957829f590bc63aeb3c233dd78c078eb89ce6f4c31";
const std::string kQuickKey = "2c4b6d8f0a1c3e5a7b9d1f3a5c7e9b1d3f5a7c9e1b3d5f7a9c1e3b5d7f5f0e8a";

struct DevtoolRun {
  int code;
  std::vector<std::string> lines;
};

// The arguments pass through a shell, which is why JSON bodies in the cases stand in single
// quotes. Standard error is thrown away, so the lines hold standard output only.
DevtoolRun devtool(const std::string& args) {
  std::string out;
  int code = test::run_shell(test::built_file(VOSTREL_DEVTOOL) + " " + args + " 2>/dev/null", &out);
  DevtoolRun run{code, {}};
  // Splits at newlines without adding an empty last entry: "a\nb\n" gives "a" and "b", and empty
  // output gives no lines at all. A last line without a newline is kept, because substr cuts the
  // oversized count down to the rest.
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    run.lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return run;
}

TEST(SetupDevtool, LabelsOneALine) {
  DevtoolRun run = devtool("setup-labels");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{std::string(request_label), std::string(answer_label),
                                                 std::string(quick_unlock_label), std::string(common::kOwnOrigin)}));
}

TEST(SetupDevtool, RequestPrintsOutcomeAndRefreshedState) {
  // One service lives through all the cases, so what an earlier request changed in it is still
  // there for the later ones.
  test::StandInSetupService service(
      kSecret, {{"port", kSetupServicePort},
                {"quick_unlock_key", kQuickKey},
                {"state", {{"step", "done"}, {"lock", {{"state", "open"}}}, {"update", {{"approved", "3.1.0"}}}}}});
  struct Case {
    std::string args;
    int code;
    std::string outcome;
    std::uint8_t lock_code;
  };
  // Exit code 0 goes with "done", 1 with a request that was rejected or got no answer. In the
  // failing cases the state is printed all the same, with the lock code at kLockNone.
  const Case cases[] = {
      {"setup-request --secret " + kSecret + " GET /api/gate", 0, "done", kLockOpen},
      {"setup-request --secret " + kSecret + " --quick-key " + kQuickKey +
           " POST /api/update/ready '{\"version\":\"3.2.0\"}'",
       0, "done", kLockOpen},
      {"setup-request --secret " + std::string(64, '0') + " GET /api/gate", 1, "rejected", kLockNone},
      {"setup-request --secret " + kSecret + " --port 1 GET /api/gate", 1, "no_answer", kLockNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    DevtoolRun run = devtool(c.args);
    EXPECT_EQ(run.code, c.code);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], c.outcome);
    Json state = Json::parse(run.lines[1]);
    EXPECT_EQ(state["lock_code"], c.lock_code);
    if (c.code == 0) {
      EXPECT_EQ(state["approved_update_version"], "3.1.0");
    }
  }
  // Runs the POST case again, so its place at index 1 matters. The known version 3.2.0 is the one
  // in the request body, while the approved version checked above stays at 3.1.0.
  EXPECT_EQ(Json::parse(devtool(cases[1].args).lines.at(1))["known_update_version"], "3.2.0");
}

TEST(SetupDevtool, RequestRefusesBadArguments) {
  // The request with a body on a GET carries a well-formed secret and quick key, so the body is
  // the only thing left to refuse.
  const std::string cases[] = {
      "setup-request GET /api/gate",
      "setup-request --secret ABCDEF GET /api/gate",
      "setup-request --secret " + std::string(64, 'A') + " GET /api/gate",
      "setup-request --secret " + kSecret + " PUT /api/gate",
      "setup-request --secret " + kSecret + " GET api/gate",
      "setup-request --secret " + kSecret + " POST /api/os-auth '{}'",
      "setup-request --secret " + kSecret + " --quick-key " + kQuickKey + " GET /api/gate '{}'",
      "setup-request --secret " + kSecret + " --port x GET /api/gate",
      "setup-labels extra",
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args);
    DevtoolRun run = devtool(args);
    // Code 2 keeps a refused command line apart from a failed exchange, which ends with 1 and
    // prints two lines. This test sets up no service, so a request that was sent after all would
    // show up as the wrong code.
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.lines.empty());
  }
}

}  // namespace
}  // namespace vostrel::sidecar
