// The port watch's pause and its wake, on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "common/clock.hpp"
#include "platform/app/headless.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/watch/port_watch_wake.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;

TEST(PortWatchWake, AParkLastsItsBoundUnlessAnUnparkAfterTheRegistrationCutsItShort) {
  struct Case {
    const char* name;
    bool registered;
    bool unpark_before_park;
    bool woken;
    std::chrono::nanoseconds clock_moved;
  };
  const Case cases[] = {
      {"nothing wakes it", true, false, false, 5s},
      {"an unpark during the pass is kept for the next park", true, true, true, 0s},
      {"an unpark before the registration does nothing", false, true, false, 5s},
  };
  for (const auto& c : cases) {
    common::FakeClock clock;
    PortWatchWake wake;
    if (c.registered) wake.register_port_watch();
    if (c.unpark_before_park) wake.unpark();
    const auto start = clock.monotonic_now();
    EXPECT_EQ(wake.park(clock, 5s), c.woken) << c.name;
    EXPECT_EQ(clock.monotonic_now() - start, c.clock_moved) << c.name;
    // One unpark ends one park: the next lasts its bound.
    if (c.woken) {
      EXPECT_FALSE(wake.park(clock, 5s)) << c.name;
    }
  }
}

TEST(PortWatchWake, AnUnparkFromAnotherThreadEndsAParkWithinOneSlice) {
  common::FakeClock clock(common::WallTime{} + 1'700'000'000s, false);
  // The shell's one wake, in the context the port watch and the quick unlock are both handed.
  auto context = make_shell_context(std::make_shared<ShellState>()).value();
  PortWatchWake* wake = &context->port_watch_wake;
  wake->register_port_watch();
  const auto start = clock.monotonic_now();
  auto parked = std::async(std::launch::async, [&] { return wake->park(clock, 5s); });
  clock.wait_for_sleepers(1);
  context->port_watch_wake.unpark();
  clock.advance(100ms);
  EXPECT_TRUE(parked.get());
  EXPECT_LE(clock.monotonic_now() - start, 100ms);
}

// The application's end stops the port watch in its park at once, without the clock moving and
// without an unpark; a park asked for after the stop does not pause at all.
TEST(PortWatchWake, AStopEndsAParkAtOnce) {
  common::FakeClock clock(common::WallTime{} + 1'700'000'000s, false);
  PortWatchWake wake;
  wake.register_port_watch();
  std::stop_source stop;
  const auto start = clock.monotonic_now();
  auto parked = std::async(std::launch::async, [&] { return wake.park(clock, 5s, stop.get_token()); });
  clock.wait_for_sleepers(1);
  stop.request_stop();
  EXPECT_FALSE(parked.get());
  EXPECT_EQ(clock.monotonic_now(), start);
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_FALSE(wake.park(clock, 5s, stop.get_token()));
  EXPECT_EQ(clock.sleepers(), 0);
}

}  // namespace
}  // namespace vostrel::shell
