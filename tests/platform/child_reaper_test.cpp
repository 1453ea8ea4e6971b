// The reaper of children let go while they run: real children, reaped once they end, and a stop
// that leaves the ones still running alone.
#include "platform/child_reaper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.hpp"
#include "platform/process.hpp"
#include "platform/sh_command.hpp"

extern char** environ;

namespace vostrel::platform {
namespace {

// A child that runs until its standard input closes; `keep` holds a second write end open.
ChildProcess reading_child(common::UniqueFd& keep) {
  ProcessCommand c = sh("exec cat >/dev/null");
  c.stdin_mode = Stdio::Pipe;
  auto child = spawn_process(c);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  keep = common::UniqueFd(::dup(child->stdin_pipe.get()));
  return std::move(*child);
}

// Reaped: neither a running process nor a zombie of ours any more.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A child that runs until its standard input closes, started without a ChildProcess record.
pid_t bare_reading_child(common::UniqueFd& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::UniqueFd read_end(fds[0]);
  input = common::UniqueFd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  char program[] = "/bin/cat";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(::posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A child dropped while it runs is reaped by the process's reaper once it ends; a child handed
// over without an exit descriptor too, looked at on a period.
TEST(ChildReaper, AChildLetGoWhileItRunsIsReapedWhenItEnds) {
  for (bool with_exit_fd : {true, false}) {
    SCOPED_TRACE(with_exit_fd ? "exit descriptor" : "looked at");
    common::UniqueFd keep;
    pid_t pid = -1;
    if (with_exit_fd) {
      ChildProcess child = reading_child(keep);
      pid = child.pid();
    } else {
      pid = bare_reading_child(keep);
      child_reaper().adopt(pid, common::UniqueFd());
    }
    EXPECT_EQ(child_reaper().waiting(), 1u);
    EXPECT_FALSE(reaped(pid)) << "still running";
    keep = common::UniqueFd();  // the child's input ends, and so does the child
    child_reaper().wait_until_idle();
    EXPECT_TRUE(reaped(pid));
  }
}

// The reaper's end joins its thread at once, leaves the children that still run alone (their
// owner still waits for them) and takes no child after it.
TEST(ChildReaper, StopJoinsAtOnceAndLeavesRunningChildrenAlone) {
  common::UniqueFd keep_a;
  common::UniqueFd keep_b;
  ChildProcess a = reading_child(keep_a);
  ChildProcess b = reading_child(keep_b);
  {
    ChildReaper reaper;
    reaper.adopt(a.pid(), common::UniqueFd(::dup(a.exit_fd())));
    reaper.adopt(b.pid(), common::UniqueFd());
    EXPECT_EQ(reaper.waiting(), 2u);
    reaper.stop();
    reaper.adopt(a.pid(), common::UniqueFd());
    EXPECT_EQ(reaper.waiting(), 2u);
    reaper.wait_until_idle();  // a stopped reaper is idle
  }
  keep_a = common::UniqueFd();
  keep_b = common::UniqueFd();
  a.stdin_pipe = common::UniqueFd();
  b.stdin_pipe = common::UniqueFd();
  for (ChildProcess* child : {&a, &b}) {
    auto status = child->wait();
    ASSERT_TRUE(status) << "the stopped reaper took the child";
    EXPECT_TRUE(status->success());
  }
}

}  // namespace
}  // namespace vostrel::platform
