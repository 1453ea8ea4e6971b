// Running a program to its end under a time limit, with real children: its output, the limit on
// the real and the injected clock, children that write too much or hand their pipe down, and a stop
// asked for from another thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/process.hpp"
#include "platform/process_alive.hpp"
#include "platform/process_run.hpp"
#include "platform/sh_command.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

TEST(RunWithTimeout, OutcomesByExitAndOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::expected<std::string, RunFailure> expected;
  };
  const auto refused = std::unexpected(RunFailure::output_refused);
  const auto failed = std::unexpected(RunFailure::failed);
  const std::string cap = std::to_string(kRunOutputCap);
  const std::string over = std::to_string(kRunOutputCap + 1);
  const Case cases[] = {
      {"text and exit 0", "printf 'hello\\n'", "hello\n"},
      {"text and exit 1", "printf out; exit 1", failed},
      {"not UTF-8, exit 0", "printf '\\377\\376'", refused},
      {"nothing, exit 0", "exit 0", std::string()},
      {"killed by a signal", "printf x; kill -9 $$", failed},
      {"standard input is the null device", "cat", std::string()},
      {"exactly the cap", "head -c " + cap + " /dev/zero | tr '\\0' x", std::string(kRunOutputCap, 'x')},
      {"one byte over the cap", "head -c " + over + " /dev/zero | tr '\\0' x", refused},
      {"one byte over the cap, exit 1", "head -c " + over + " /dev/zero | tr '\\0' x; exit 1", failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_with_timeout(sh(c.script), seconds(20)), c.expected);
  }
}

TEST(RunWithTimeout, ProgramThatCannotStartSaysSo) {
  ProcessCommand missing;
  missing.program = "/nonexistent/program";
  EXPECT_EQ(run_with_timeout(missing, seconds(5)), std::unexpected(RunFailure::not_started));
  ProcessCommand bad_folder = sh("echo hi");
  bad_folder.working_dir = "/nonexistent/folder";
  EXPECT_EQ(run_with_timeout(bad_folder, seconds(5)), std::unexpected(RunFailure::not_started));
}

TEST(RunWithTimeout, WorkingFolderAndEnvironmentReachTheChild) {
  test::TempDir dir;
  ProcessCommand c = sh("pwd; printf '%s' \"$ONLY_HERE\"");
  c.working_dir = dir.path();
  c.env = {{"ONLY_HERE", "value"}, {"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(run_with_timeout(c, seconds(5)), dir.path().string() + "\nvalue");
}

// A child that writes far more than a pipe holds must run to its end, well before the limit.
TEST(RunWithTimeout, LargeOutputDoesNotHoldTheChildUp) {
  for (std::size_t size : {std::size_t{200 * 1024}, std::size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    auto begin = Steady::now();
    auto out = run_with_timeout(sh("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' y"), seconds(20));
    EXPECT_LT(Steady::now() - begin, seconds(5));
    if (size <= kRunOutputCap) {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, std::string(size, 'y'));
    } else {
      EXPECT_EQ(out, std::unexpected(RunFailure::output_refused));
    }
  }
}

TEST(RunWithTimeout, ChildPastItsLimitIsKilledAtTheLimit) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  auto begin = Steady::now();
  auto out = run_with_timeout(sh("echo $$ > '" + pid_file.string() + "'; printf partial; exec sleep 30"), seconds(1));
  auto took = Steady::now() - begin;
  EXPECT_EQ(out, std::unexpected(RunFailure::timed_out));
  EXPECT_GE(took, seconds(1));
  // At most one look's interval after the limit, with room for the kill and a loaded machine.
  EXPECT_LT(took, seconds(1) + kRunPollInterval + milliseconds(100));
  auto pid = common::read_file(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(std::stoul(*pid))));
}

// A child that writes without pause is still stopped at its limit.
TEST(RunWithTimeout, EndlessOutputIsKilledAtTheLimit) {
  auto begin = Steady::now();
  EXPECT_EQ(run_with_timeout(sh("exec yes"), seconds(1)), std::unexpected(RunFailure::timed_out));
  auto took = Steady::now() - begin;
  EXPECT_GE(took, seconds(1));
  EXPECT_LT(took, seconds(1) + kRunPollInterval + milliseconds(100));
}

// The limit is read on the injected clock: twenty seconds pass on the fake clock in a moment, and
// the child is killed when they have passed, not before.
TEST(RunWithTimeout, LimitFollowsTheInjectedClock) {
  common::FakeClock clock;
  const auto fake_begin = clock.monotonic_now();
  auto begin = Steady::now();
  auto out = run_with_timeout(sh("exec sleep 30"), seconds(20), clock);
  EXPECT_EQ(out, std::unexpected(RunFailure::timed_out));
  EXPECT_LT(Steady::now() - begin, seconds(3));
  const auto fake_took = clock.monotonic_now() - fake_begin;
  EXPECT_GE(fake_took, seconds(20));
  EXPECT_LE(fake_took, seconds(20) + kRunPollInterval);
}

TEST(RunWithTimeout, InjectedClockStillAnswersAChildThatEndsInTime) {
  common::FakeClock clock;
  EXPECT_EQ(run_with_timeout(sh("printf ok"), seconds(20), clock), "ok");
}

// A descendant that keeps the output pipe open must not keep us waiting once the child has ended.
TEST(RunWithTimeout, ReturnsWhenTheChildEndsEvenIfADescendantHoldsThePipe) {
  auto begin = Steady::now();
  auto out = run_with_timeout(sh("sleep 5 & printf done"), seconds(20));
  EXPECT_EQ(out, "done");
  EXPECT_LT(Steady::now() - begin, seconds(2));
}

// A stop asked for from another thread while the child runs ends the wait at once, on the real
// and on an injected clock: the child is killed and reaped (no zombie is left behind).
TEST(RunWithTimeout, AStopKillsAndReapsTheChildPromptly) {
  common::FakeClock fake;
  struct Case {
    const char* name;
    common::Clock& clock;
  };
  const Case cases[] = {{"the real clock", common::system_clock()}, {"an injected clock", fake}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto started = dir / "started";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    std::stop_source stop;
    Steady::time_point asked{};
    std::string pid;
    std::thread stopper([&] {
      // The child writes its pid once it runs; the open waits for it.
      std::ifstream from_child(started);
      std::getline(from_child, pid);
      asked = Steady::now();
      stop.request_stop();
    });
    auto out = run_with_timeout(sh("echo $$ > '" + started.string() + "'; exec sleep 60"), std::chrono::hours(1),
                                c.clock, stop.get_token());
    const auto ended = Steady::now();
    stopper.join();
    EXPECT_EQ(out, std::unexpected(RunFailure::stopped));
    EXPECT_LT(ended - asked, kRunPollInterval);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(std::stoul(pid))));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the child was not reaped";
  }
}

// A token stopped before the call starts nothing and answers at once.
TEST(RunWithTimeout, AnAlreadyStoppedTokenStartsNothing) {
  test::TempDir dir;
  const auto marker = dir / "ran";
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(run_with_timeout(sh("touch '" + marker.string() + "'; exec sleep 60"), seconds(20), common::system_clock(),
                             stop.get_token()),
            std::unexpected(RunFailure::stopped));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vostrel::platform
