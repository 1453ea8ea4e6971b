/*
 * Gives real time from the standard clocks and simulated time from one counter. Both fake readings
 * are a start plus the same elapsed time, so a sleep or an advance moves them together. One mutex
 * guards that state, and one condition variable signals both that time has moved and that a
 * sleeper has come or gone. In manual mode a test waits until the sleeper is counted, then
 * advances.
 */
#include "common/clock.hpp"

#include <thread>

namespace vostrel::common {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d.count() > 0) {
      // Both are local, so nothing can notify them: with a predicate that stays false, the wait
      // ends only when d runs out or a stop is requested.
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      (void)woken.wait_for(lock, stop, d, [] { return false; });
    }
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: detached threads may still sleep on it while the process exits.
  static RealClock* clock = new RealClock();
  return *clock;
}

bool Clock::sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  sleep_for(d);
  return !stop.stop_requested();
}

double unix_seconds(WallTime t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0.0;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
}

uint64_t unix_whole_seconds(WallTime t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

FakeClock::FakeClock(WallTime wall_start, bool auto_advance) : wall_(wall_start), auto_advance_(auto_advance) {}

MonoTime FakeClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  // Start well away from zero so that "now minus a period" never underflows.
  return MonoTime{} + std::chrono::hours(24 * 365) + elapsed_;
}

WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  if (auto_advance_) {
    if (d.count() > 0) elapsed_ += d;
    changed_.notify_all();
    return;
  }
  // Fixed before the wait, so advances add up: from 2 s elapsed with d = 5 s, advances of 3 s and
  // 2 s reach 7 s and end it.
  auto until = elapsed_ + d;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= until; });
  --sleepers_;
  changed_.notify_all();
}

bool FakeClock::sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return false;
  if (auto_advance_) {
    if (d.count() > 0) elapsed_ += d;
    changed_.notify_all();
    return true;
  }
  auto until = elapsed_ + d;
  ++sleepers_;
  changed_.notify_all();
  // The result is the predicate's last value: false when a stop cut the sleep short, true once the
  // time is reached, even if a stop came too.
  const bool slept = changed_.wait(lock, stop, [&] { return elapsed_ >= until; });
  --sleepers_;
  changed_.notify_all();
  return slept;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
  changed_.notify_all();
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  // Takes off the elapsed time that wall_now adds back: with 10 s elapsed, setting 100 s stores 90
  // s. The monotonic reading doesn't change.
  wall_ = t - std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void FakeClock::wait_for_sleepers(int n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= n; });
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace vostrel::common
