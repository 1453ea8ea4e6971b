#include "common/worker_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.hpp"

namespace vostrel::common {
namespace {

using namespace std::chrono_literals;

// Every kind of wait a worker has, each woken by the stop: a sleep on a fake clock that never
// moves, a sleep on the real clock and a condition wait.
TEST(WorkerSet, StopWakesEveryKindOfWaitAndJoinWaitsForEachWorker) {
  FakeClock clock(WallTime{}, /*auto_advance=*/false);
  std::mutex mutex;
  std::condition_variable_any never;
  std::vector<std::string> ended;
  const auto note_end = [&](std::string what) {
    std::lock_guard lock(mutex);
    ended.push_back(std::move(what));
  };
  std::promise<void> waiting;
  const MonoTime start = clock.monotonic_now();
  {
    WorkerSet set;
    ASSERT_TRUE(set.start("fake-sleep", [&](std::stop_token stop) {
      while (clock.sleep_unless_stopped(1h, stop)) {
      }
      note_end("fake clock");
    }));
    ASSERT_TRUE(set.start("real-sleep", [&](std::stop_token stop) {
      while (system_clock().sleep_unless_stopped(1h, stop)) {
      }
      note_end("real clock");
    }));
    ASSERT_TRUE(set.start("condition", [&](std::stop_token stop) {
      std::unique_lock lock(mutex);
      waiting.set_value();
      (void)never.wait(lock, stop, [] { return false; });
      lock.unlock();
      note_end("condition");
    }));
    clock.wait_for_sleepers(1);
    waiting.get_future().wait();
    EXPECT_EQ(set.running(), 3u);

    set.stop_and_join();
    EXPECT_EQ(set.running(), 0u);
    std::lock_guard lock(mutex);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"condition", "fake clock", "real clock"}));
  }
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_EQ(clock.monotonic_now(), start) << "the stop, not the clock, ended the sleep";
}

// The owner going is a stop and a join; a set that stops starts nothing more.
TEST(WorkerSet, TheOwnerGoingStopsAndJoinsAndAStoppedSetStartsNothing) {
  FakeClock clock(WallTime{}, /*auto_advance=*/false);
  std::atomic<int> ended = 0;
  {
    WorkerSet set;
    for (const char* name : {"one", "two"}) {
      ASSERT_TRUE(set.start(name, [&](std::stop_token stop) {
        (void)clock.sleep_unless_stopped(1h, stop);
        ++ended;
      }));
    }
    clock.wait_for_sleepers(2);
    EXPECT_EQ(ended.load(), 0);
  }
  EXPECT_EQ(ended.load(), 2);

  WorkerSet set;
  set.request_stop();
  bool ran = false;
  auto refused = set.start("late", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("late"), std::string::npos) << refused.error();
  set.stop_and_join();
  EXPECT_FALSE(ran);
}

// Short workers started one after another: each start joins those that have ended.
TEST(WorkerSet, WorkersThatEndedAreNotCountedAndTheSetGoesOnStarting) {
  WorkerSet set;
  for (int i = 0; i < 20; ++i) {
    // Told when the body and what it holds are let go, which is after the set saw the body return
    // (a signal from inside the body could come while the set still counts it as running).
    auto gone = std::make_shared<std::promise<void>>();
    auto ended = gone->get_future();
    std::shared_ptr<void> tell(nullptr, [gone](void*) { gone->set_value(); });
    ASSERT_TRUE(set.start("short", [tell = std::move(tell)](std::stop_token) {}));
    ended.wait();
  }
  FakeClock clock(WallTime{}, /*auto_advance=*/false);
  ASSERT_TRUE(set.start("long", [&](std::stop_token stop) { (void)clock.sleep_unless_stopped(1h, stop); }));
  clock.wait_for_sleepers(1);
  EXPECT_EQ(set.running(), 1u);
  set.stop_and_join();
  EXPECT_EQ(clock.sleepers(), 0);
}

// A worker that lets the last owner of its own set go: the set's end runs on that worker, waits
// for every other worker and returns, and the worker finishes its body.
TEST(WorkerSet, AWorkerThatEndsItsOwnSetWaitsForTheOthersAndFinishes) {
  FakeClock clock(WallTime{}, /*auto_advance=*/false);
  auto owner = std::make_shared<std::shared_ptr<WorkerSet>>(std::make_shared<WorkerSet>());
  std::atomic<bool> sleeper_ended = false;
  std::promise<bool> finished;
  std::promise<void> go;
  auto go_signal = go.get_future().share();
  ASSERT_TRUE((*owner)->start("sleeper", [&](std::stop_token stop) {
    (void)clock.sleep_unless_stopped(1h, stop);
    sleeper_ended = true;
  }));
  ASSERT_TRUE((*owner)->start("last-owner", [owner, go_signal, &sleeper_ended, &finished](std::stop_token) {
    go_signal.wait();
    owner->reset();  // the set ends here, on this worker
    finished.set_value(sleeper_ended.load());
  }));
  clock.wait_for_sleepers(1);
  std::weak_ptr<WorkerSet> alive = *owner;
  go.set_value();
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the set's end waited for the worker running it";
  EXPECT_TRUE(result.get()) << "the other worker was not waited for";
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace vostrel::common
