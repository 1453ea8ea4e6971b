/*
 * Runs the clock, thread and panic helpers against real threads. The fake clock tests start a
 * sleeper, wait until the clock counts it as asleep, then advance or stop it, so the outcome does
 * not hang on thread scheduling. Plain results written by a thread are read only after its join.
 * The panic tests swap a hook that threads share, so each puts the earlier one back before it
 * ends.
 */
#include <pthread.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"

namespace vostrel::common {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AutoAdvanceMovesBothClocksOnSleep) {
  FakeClock clock;
  auto mono = clock.monotonic_now();
  auto wall = clock.wall_now();
  clock.sleep_for(5s);
  EXPECT_EQ(clock.monotonic_now() - mono, 5s);
  EXPECT_EQ(clock.wall_now() - wall, 5s);
}

TEST(FakeClock, ManualModeWakesSleeperOnlyWhenAdvancedFarEnough) {
  FakeClock clock(WallTime{}, /*auto_advance=*/false);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  // The sleep must have begun before time moves: if the 9 s advance came first, the sleeper would
  // wait until 19 s, the next advance would reach only 10 s, and the join would hang.
  clock.wait_for_sleepers(1);
  clock.advance(9s);
  // Real time, not fake: a sleeper wrongly woken by the 9 s gets the chance to set the flag.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

// A stop ends a sleep at once, on the fake clock in both modes and on the real one.
TEST(FakeClock, StopEndsASleepAndAnAdvanceCompletesIt) {
  FakeClock manual(WallTime{}, /*auto_advance=*/false);
  std::stop_source stop;
  std::optional<bool> outcome;
  std::thread sleeper([&] { outcome = manual.sleep_unless_stopped(4s, stop.get_token()); });
  manual.wait_for_sleepers(1);
  const auto before = manual.monotonic_now();
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(outcome, false);
  EXPECT_EQ(manual.sleepers(), 0);
  EXPECT_EQ(manual.monotonic_now(), before);

  // A stop request cannot be taken back, so the sleep that is to complete needs a source of its
  // own.
  std::stop_source kept;
  std::thread whole([&] { outcome = manual.sleep_unless_stopped(4s, kept.get_token()); });
  manual.wait_for_sleepers(1);
  manual.advance(4s);
  whole.join();
  EXPECT_EQ(outcome, true);

  // Already stopped: no sleep, and an auto-advancing clock does not move.
  FakeClock automatic;
  const auto start = automatic.monotonic_now();
  EXPECT_FALSE(automatic.sleep_unless_stopped(4s, stop.get_token()));
  EXPECT_EQ(automatic.monotonic_now(), start);
  // No stop was requested on this source, so the clock moves itself by the full 4 s and the sleep
  // counts as completed.
  EXPECT_TRUE(automatic.sleep_unless_stopped(4s, kept.get_token()));
  EXPECT_EQ(automatic.monotonic_now() - start, 4s);
}

TEST(SystemClock, StopEndsALongSleep) {
  std::stop_source stop;
  std::atomic<bool> entered{false};
  std::optional<bool> outcome;
  std::thread sleeper([&] {
    entered = true;
    entered.notify_all();
    outcome = system_clock().sleep_unless_stopped(std::chrono::hours(1), stop.get_token());
  });
  entered.wait(false);
  stop.request_stop();  // before or during the sleep: either way it ends now
  sleeper.join();
  EXPECT_EQ(outcome, false);
  EXPECT_TRUE(system_clock().sleep_unless_stopped(1ms, std::stop_source().get_token()));
}

TEST(UnixSeconds, BeforeNineteenSeventyIsZero) {
  // Times before the epoch clamp to zero, and whole seconds are cut, not rounded: 1999 ms gives 1.
  EXPECT_EQ(unix_seconds(WallTime{} - 10s), 0.0);
  EXPECT_EQ(unix_whole_seconds(WallTime{} - 10s), 0u);
  EXPECT_DOUBLE_EQ(unix_seconds(WallTime{} + 1500ms), 1.5);
  EXPECT_EQ(unix_whole_seconds(WallTime{} + 1999ms), 1u);
}

TEST(Threads, NameIsShortenedAndStackSizeApplied) {
  std::string seen_name;
  std::size_t seen_stack = 0;
  auto handle = spawn_thread("generated context creation", 8 * 1024 * 1024, [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen_name = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen_stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->join());
  // Linux takes at most 15 characters of thread name plus the terminator and refuses a longer one,
  // so the name has to be cut before it is set.
  EXPECT_EQ(seen_name, "generated conte");
  EXPECT_GE(seen_stack, 8u * 1024 * 1024);
}

TEST(Threads, PanicEndsOnlyThatThreadAndRunsTheHookFirst) {
  std::vector<std::string> seen;
  PanicHook previous = take_panic_hook();
  // The hook writes to a plain vector without a lock, which holds because each thread is joined
  // before the next one starts.
  set_panic_hook([&](const PanicInfo& info) { seen.push_back(info.message.value_or("")); });
  auto panicking = spawn_thread("worker", 0, [] { panic("worker broke"); });
  ASSERT_TRUE(panicking);
  EXPECT_FALSE(panicking->join());
  auto throwing = spawn_thread("worker2", 0, [] { throw std::runtime_error("plain exception"); });
  EXPECT_FALSE(throwing->join());
  auto fine = spawn_thread("worker3", 0, [] {});
  EXPECT_TRUE(fine->join());
  set_panic_hook(previous);
  EXPECT_EQ(seen, (std::vector<std::string>{"worker broke", "plain exception"}));
}

TEST(Panic, DescriptionCarriesPlaceAndMessage) {
  PanicInfo with{"src/x.cpp", 12, 7, std::string("boom")};
  EXPECT_EQ(describe_panic(with), "panicked at src/x.cpp:12:7:\nboom");
  PanicInfo without{"src/x.cpp", 1, 2, std::nullopt};
  EXPECT_EQ(describe_panic(without), "panicked at src/x.cpp:1:2");
  PanicHook previous = take_panic_hook();
  set_panic_hook([](const PanicInfo&) {});
  try {
    // The line check below counts back two lines from itself to this call, so no line may be added
    // or removed between them.
    panic("here");
  } catch (const Panic& p) {
    EXPECT_EQ(p.info().line, static_cast<unsigned>(__LINE__ - 2));
    EXPECT_NE(p.info().file.find("clock_thread_test.cpp"), std::string::npos);
  }
  set_panic_hook(previous);
}

}  // namespace
}  // namespace vostrel::common
