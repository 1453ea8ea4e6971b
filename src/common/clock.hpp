// One interface for the monotonic clock, the wall clock and sleeping, so that every timed rule can
// run on a fake clock in tests and never wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vostrel::common {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime monotonic_now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Sleeps like sleep_for, but a stop requested meanwhile ends the sleep at once; true when the
  // whole time passed. A clock that cannot be woken (the default) sees the stop once it wakes.
  virtual bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop);
};

// The real clocks.
Clock& system_clock();

// Seconds since 1970 as a double (whole seconds plus nanoseconds / 1e9); 0 before 1970.
double unix_seconds(WallTime t);
// Whole seconds since 1970; 0 before 1970.
uint64_t unix_whole_seconds(WallTime t);

// A clock that moves only when told. With auto_advance (the default) a sleep moves the clock by
// its length at once; without it a sleeper waits until advance() has moved the clock far enough.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime{} + std::chrono::seconds(1'700'000'000), bool auto_advance = true);
  MonoTime monotonic_now() const override;
  WallTime wall_now() const override;
  void sleep_for(std::chrono::nanoseconds d) override;
  bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) override;

  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);
  // Blocks until at least n sleepers are waiting (manual mode), for tests that step a thread.
  void wait_for_sleepers(int n);
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;  // "any": a stop token can wake a sleeper
  std::chrono::nanoseconds elapsed_{0};
  WallTime wall_;
  bool auto_advance_;
  int sleepers_ = 0;
};

}  // namespace vostrel::common
