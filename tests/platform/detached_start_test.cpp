// Starting a program that outlives us: each argument reaches it whole (no shell splits or expands
// anything), it runs in a session of its own with null standard streams and the extra variables,
// and a program that cannot start is an error, not a silent success.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/io.hpp"
#include "platform/detached_start.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace vostrel::platform {
namespace {

TEST(StartDetached, ArgumentsArriveWholeInANewSessionWithNullStreams) {
  test::TempDir dir;
  const common::Path out = dir / "report";
  const common::Path script = dir / "report.sh";
  // The child writes one argument a line, then its session id against ours, its standard streams
  // and the extra variable, and only then moves the report into place.
  ASSERT_TRUE(common::write_file(script,
                                 "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT.tmp\"\n"
                                 "ps -o sid= -p $$ | tr -d ' ' >> \"$OUT.tmp\"\n"
                                 "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                 "printf '%s\\n' \"$streams\" >> \"$OUT.tmp\"\n"
                                 "printf '%s\\n' \"$EXTRA\" >> \"$OUT.tmp\"\n"
                                 "mv \"$OUT.tmp\" \"$OUT\"\n",
                                 0700));
  const std::vector<std::string> args{"/S", "two words", "a;b", "$(touch x)", "\"q\"", ""};
  auto pid = start_detached(script.string(), args, {{"OUT", out.string()}, {"EXTRA", "ex tra"}});
  ASSERT_TRUE(pid) << pid.error().message;
  auto report = test::wait_for_file(out);
  ASSERT_TRUE(report);
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  expected += std::to_string(*pid) + "\n";  // its own session: the session id is its own pid
  expected += "/dev/null\n/dev/null\n/dev/null\nex tra\n";
  EXPECT_EQ(*report, expected);
  EXPECT_NE(::getsid(0), *pid);
  EXPECT_FALSE(std::filesystem::exists(dir / "x")) << "an argument was run as a command";
}

TEST(StartDetached, AProgramThatCannotStartIsAnError) {
  test::TempDir dir;
  const common::Path not_executable = dir / "plain";
  ASSERT_TRUE(common::write_file(not_executable, "#!/bin/sh\nexit 0\n", 0600));
  struct Case {
    std::string program;
    common::IoErrorKind kind;
  };
  const Case cases[] = {
      {(dir / "missing").string(), common::IoErrorKind::NotFound},
      {not_executable.string(), common::IoErrorKind::PermissionDenied},
      {"sh", common::IoErrorKind::InvalidInput},  // a bare name is never looked up
  };
  for (const auto& c : cases) {
    auto pid = start_detached(c.program, {});
    ASSERT_FALSE(pid) << c.program;
    EXPECT_EQ(pid.error().kind, c.kind) << c.program << ": " << pid.error().message;
  }
}

}  // namespace
}  // namespace vostrel::platform
