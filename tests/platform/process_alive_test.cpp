// Whether a process lives, asked of real processes: running, ended and unreaped, reaped, one whose
// first thread has ended, and one of another user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/io.hpp"
#include "platform/process.hpp"
#include "platform/process_alive.hpp"
#include "platform/sh_command.hpp"

namespace vostrel::platform {
namespace {

using std::chrono::milliseconds;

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
  auto child =
      spawn_process(sh("exec /usr/bin/python3 -c 'import threading,time,sys\n"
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
