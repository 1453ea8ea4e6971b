// The devtool's update commands as a developer runs them: output and exit status.
#include <gtest/gtest.h>

#include <string>

#include "common/io.hpp"
#include "support/temp_dir.hpp"

namespace vostrel {
namespace {

using test::run_shell;
using test::TempDir;

// The exit status and standard output of one devtool run. `status` has no initial value, so a
// DevtoolRun means nothing until devtool() has filled it.
struct DevtoolRun {
  int status;
  std::string out;
};

// Pastes `args` unquoted into a shell line, so the shell splits it into words; a path with a space
// in it would arrive as two arguments. Standard error is dropped, so the error messages that the
// cases expect must come on standard output.
DevtoolRun devtool(const std::string& args) {
  DevtoolRun run;
  run.status = run_shell(test::built_file(VOSTREL_DEVTOOL) + " " + args + " 2>/dev/null", &run.out);
  return run;
}

TEST(UpdateDevtool, Commands) {
  TempDir dir;
  // The leading "v" of this version is not in the line that read-manifest prints: "v1.2.3" comes
  // back as "1.2.3".
  ASSERT_TRUE(common::write_file(
      dir / "single.json",
      R"({"version":"v1.2.3","pub_date":"2024-01-02T03:04:05Z","url":"https://dl.example.net/a.zip","signature":"S"})"));
  ASSERT_TRUE(common::write_file(
      dir / "targets.json",
      R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://dl.example.net/w.zip","signature":"W"}}})"));
  ASSERT_TRUE(common::write_file(dir / "nourl.json", R"({"version":"2.0.0"})"));
  ASSERT_TRUE(common::write_file(
      dir / "ok.json",
      R"({"pubkey":"K","endpoints":["https://updates.example.net/updates/{{target}}/{{arch}}/{{current_version}}"]})"));
  ASSERT_TRUE(common::write_file(
      dir / "insecure.json",
      R"({"pubkey":"K","endpoints":["https://updates.example.net/u"],"dangerousAcceptInvalidCerts":true})"));
  ASSERT_TRUE(
      common::write_file(dir / "query.json", R"({"pubkey":"K","endpoints":["https://updates.example.net/u?x=1"]})"));
  const std::string d = dir.path().string() + "/";
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  // Status 2 goes with the version that does not parse, status 1 with the other failures. Build
  // metadata takes part in the order, so 1.2.3+2 is above 1.2.3. The rfc3339 line gives
  // milliseconds since 1970 in UTC: 03:04:05.120 at +05:30 is 21:34:05.120 of the day before,
  // hence 1704144845120, and the fraction loses its trailing zero.
  const Case cases[] = {
      {"semver-compare 1.2.3+2 1.2.3", 0, "1\n"},
      {"semver-compare v1.0.0 1.0.0", 0, "0\n"},
      {"semver-compare 1.0.0-rc.1 1.0.0", 0, "-1\n"},
      {"semver-compare 1.2 1.0.0", 2, "unexpected end of input while parsing minor version number\n"},
      {"rfc3339 2024-01-02T03:04:05.120+05:30", 0, "1704144845120 2024-01-02T03:04:05.12+05:30\n"},
      {"rfc3339 2024-01-02", 1, "a date alone is not a date-time: the time and offset are missing\n"},
      {"read-manifest " + d + "single.json", 0,
       R"({"notes":null,"pub_date":"2024-01-02T03:04:05Z","signature":"S","url":"https://dl.example.net/a.zip","version":"1.2.3"})"
       "\n"},
      {"read-manifest " + d + "targets.json --target windows-x86_64", 0,
       R"({"notes":null,"pub_date":null,"signature":"W","target":"windows-x86_64","url":"https://dl.example.net/w.zip","version":"2.0.0"})"
       "\n"},
      {"read-manifest " + d + "targets.json --target linux-x86_64", 1,
       "the platform `linux-x86_64` was not found in the response `platforms` object\n"},
      {"read-manifest " + d + "nourl.json", 1, "the `url` field was not set on the updater response\n"},
      {"vet-updater --config " + d + "ok.json", 0, "available\n"},
      {"vet-updater --config " + d + "insecure.json", 1, "dangerousAcceptInvalidCerts is set\n"},
      {"vet-updater --config " + d + "query.json", 1, "endpoint 1 breaks the update URL rules\n"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the printed
  // arguments tell which one it was.
  for (const auto& c : cases) {
    DevtoolRun run = devtool(c.args);
    EXPECT_EQ(run.status, c.status) << c.args;
    EXPECT_EQ(run.out, c.out) << c.args;
  }
}

// The built-in settings must pass the shell's own vetting, or the tray would say updates are
// not available in this version.
TEST(UpdateDevtool, BuiltInSettingsAreAvailable) {
  DevtoolRun run = devtool("vet-updater");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "available\n");
}

}  // namespace
}  // namespace vostrel
