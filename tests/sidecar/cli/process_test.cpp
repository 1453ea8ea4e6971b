// The process runner and the process test with real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/process.hpp"
#include "platform/process_alive.hpp"
#include "platform/process_run.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

ProcessCommand sh(const std::string& script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.env = inherited_environment();
  return c;
}

TEST(RunWithTimeout, OutcomesByExitAndOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> expected;
  };
  const std::string cap = std::to_string(kRunOutputCap);
  const std::string over = std::to_string(kRunOutputCap + 1);
  const Case cases[] = {
      {"text and exit 0", "printf 'hello\\n'", "hello\n"},
      {"text and exit 1", "printf out; exit 1", std::nullopt},
      {"not UTF-8, exit 0", "printf '\\377\\376'", std::nullopt},
      {"nothing, exit 0", "exit 0", std::string()},
      {"killed by a signal", "printf x; kill -9 $$", std::nullopt},
      {"standard input is the null device", "cat", std::string()},
      {"exactly the cap", "head -c " + cap + " /dev/zero | tr '\\0' x", std::string(kRunOutputCap, 'x')},
      {"one byte over the cap", "head -c " + over + " /dev/zero | tr '\\0' x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_with_timeout(sh(c.script), seconds(20)), c.expected);
  }
}

TEST(RunWithTimeout, ProgramThatCannotStartGivesNone) {
  ProcessCommand missing;
  missing.program = "/nonexistent/program";
  EXPECT_EQ(run_with_timeout(missing, seconds(5)), std::nullopt);
  ProcessCommand bad_folder = sh("echo hi");
  bad_folder.working_dir = "/nonexistent/folder";
  EXPECT_EQ(run_with_timeout(bad_folder, seconds(5)), std::nullopt);
}

TEST(RunWithTimeout, WorkingFolderAndEnvironmentReachTheChild) {
  testing::TempDir dir;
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
      EXPECT_EQ(out, std::nullopt);
    }
  }
}

TEST(RunWithTimeout, ChildPastItsLimitIsKilledAtTheLimit) {
  testing::TempDir dir;
  const auto pid_file = dir / "pid";
  auto begin = Steady::now();
  auto out = run_with_timeout(sh("echo $$ > '" + pid_file.string() + "'; printf partial; exec sleep 30"), seconds(1));
  auto took = Steady::now() - begin;
  EXPECT_EQ(out, std::nullopt);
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
  EXPECT_EQ(run_with_timeout(sh("exec yes"), seconds(1)), std::nullopt);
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
  EXPECT_EQ(out, std::nullopt);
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

TEST(SpawnProcess, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor of ours without close-on-exec, as other code may leave one.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(fd, 57), 0);
  ProcessCommand c = sh("exec sleep 30");
  c.stdin_mode = Stdio::Pipe;
  c.stdout_mode = Stdio::Pipe;
  auto child = spawn_process(c);
  ::close(57);
  ::close(fd);
  ASSERT_TRUE(child);
  // Once sleep runs, the child's descriptors are what it was given. While the dynamic loader of a
  // freshly started program runs it holds a library open for a moment, so look until the child has
  // settled; a descriptor handed down by us would stay for good.
  const std::string proc = "/proc/" + std::to_string(child->pid());
  std::vector<std::string> fds;
  for (int i = 0; i < 300; ++i) {
    fds.clear();
    auto comm = common::read_file(proc + "/comm");
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
      fds.push_back(entry.path().filename().string());
    std::sort(fds.begin(), fds.end());
    if (comm && *comm == "sleep\n" && fds.size() == 3) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  (void)child->kill();
  (void)child->wait();
}

TEST(SpawnProcess, WritingToAChildThatHasGoneGivesAnErrorNotASignal) {
  ProcessCommand c = sh("exit 0");
  c.stdin_mode = Stdio::Pipe;
  auto child = spawn_process(c);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  auto written = common::write_all_fd(child->stdin_pipe.get(), std::string(1000, 's'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, common::IoErrorKind::BrokenPipe);
}

TEST(SpawnProcess, ChildStartsWithDefaultSignalHandling) {
  // We ignore SIGPIPE; a child must not inherit that.
  auto out = run_with_timeout(sh("grep '^SigIgn' /proc/$$/status"), seconds(5));
  ASSERT_TRUE(out);
  const std::string mask = out->substr(out->find_first_of("0123456789abcdef"));
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0ull);
}

TEST(SpawnProcess, EnvironmentNamesMatchWithoutRegardToCase) {
  std::vector<EnvVar> env{{"Path", "/a"}, {"HOME", "/h"}, {"PATH", "/b"}};
  env_set(env, "path", "/c");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].name, "path");
  EXPECT_EQ(env[0].value, "/c");
  EXPECT_EQ(env_get(env, "PATH"), "/c");
  env_remove(env, "home");
  EXPECT_EQ(env.size(), 1u);
  env_set(env, "NEW", "1");
  EXPECT_EQ(env_get(env, "new"), "1");
}

TEST(ChildProcess, TryWaitKillAndWait) {
  auto child = spawn_process(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  auto first = child->try_wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->code, SIGKILL);
  // After it was reaped, kill is harmless and the status stays.
  EXPECT_TRUE(child->kill());
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, SIGKILL);
}

// Waits until the child has ended without reaping it.
void wait_ended_unreaped(const ChildProcess& child) {
  ASSERT_GE(child.exit_fd(), 0);
  pollfd p{child.exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

TEST(IsProcessAlive, Cases) {
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_TRUE(is_process_alive(current_process_id()));
  EXPECT_FALSE(is_process_alive(0xFFFFFFFFu));

  auto running = spawn_process(sh("exec sleep 30"));
  ASSERT_TRUE(running);
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(running->pid())));

  // Ended with the code that the other system's "still active" uses: gone all the same.
  auto ended = spawn_process(sh("exit 259"));
  ASSERT_TRUE(ended);
  const auto zombie = static_cast<std::uint32_t>(ended->pid());
  wait_ended_unreaped(*ended);
  EXPECT_FALSE(is_process_alive(zombie)) << "an ended, unreaped child";
  ASSERT_TRUE(ended->wait());
  EXPECT_FALSE(is_process_alive(zombie)) << "a reaped child";

  (void)running->kill();
  (void)running->wait();
}

// A process whose first thread has ended while another thread runs on is alive.
TEST(IsProcessAlive, ProcessWhoseFirstThreadEndedStillLives) {
  auto child = spawn_process(sh("exec /usr/bin/python3 -c 'import threading,time,sys\n"
                                "t=threading.Thread(target=time.sleep,args=(30,));t.start()\n"
                                "import ctypes; ctypes.CDLL(None).pthread_exit(None)'"));
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // Wait until the first thread shows as ended.
  bool leader_ended = false;
  for (int i = 0; i < 200 && !leader_ended; ++i) {
    auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat");
    leader_ended = stat && stat->substr(stat->rfind(')') + 2, 1) == "Z";
    if (!leader_ended) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(leader_ended);
  EXPECT_TRUE(is_process_alive(pid));
  (void)child->kill();
  (void)child->wait();
  EXPECT_FALSE(is_process_alive(pid));
}

TEST(IsProcessAlive, AnotherUsersProcessCountsAsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
  // A child that becomes "nobody" asks about a process of ours that it may not signal.
  auto target = spawn_process(sh("exec sleep 30"));
  ASSERT_TRUE(target);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(is_process_alive(static_cast<std::uint32_t>(target->pid())) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  (void)target->kill();
  (void)target->wait();
}

}  // namespace
}  // namespace vostrel::platform
