// Waiting for another process to end: a running one is waited for only as long as the bound on the
// (fake) clock, one that has ended counts as ended even before anyone reaps it, and an id that no
// process holds ends the wait at once.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "platform/process.hpp"
#include "platform/process_end_wait.hpp"

namespace vostrel::platform {
namespace {

using namespace std::chrono_literals;

ChildProcess start_cat() {
  ProcessCommand cat;
  cat.program = "/bin/cat";
  cat.env = inherited_environment();
  cat.stdin_mode = Stdio::Pipe;
  auto child = spawn_process(cat);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return child ? std::move(*child) : ChildProcess();
}

TEST(ProcessEndWait, RunningUntilTheBoundThenEndedBeforeAndAfterItIsReaped) {
  ChildProcess cat = start_cat();
  ASSERT_GT(cat.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(cat.pid());

  common::FakeClock clock;
  const auto start = clock.monotonic_now();
  EXPECT_FALSE(wait_for_process_end(pid, clock, 120s));
  EXPECT_GE(clock.monotonic_now() - start, 120s);
  EXPECT_LT(clock.monotonic_now() - start, 120s + 2 * kProcessEndPoll);

  // Its input closes and it ends; not reaped yet, it still counts as ended.
  cat.stdin_pipe = common::UniqueFd();
  EXPECT_TRUE(wait_for_process_end(pid, common::system_clock(), 20s));
  auto status = cat.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  // Reaped: no process holds the id any more; the wait ends without a step of the clock.
  const auto before = clock.monotonic_now();
  EXPECT_TRUE(wait_for_process_end(pid, clock, 120s));
  EXPECT_EQ(clock.monotonic_now(), before);
}

}  // namespace
}  // namespace vostrel::platform
