// Starting a process with real children: the descriptors and signal handling it starts with,
// writing to a child that has gone, the environment's names, and waiting for and killing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "common/io.hpp"
#include "platform/process.hpp"
#include "platform/process_run.hpp"
#include "platform/sh_command.hpp"

namespace vostrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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

}  // namespace
}  // namespace vostrel::platform
