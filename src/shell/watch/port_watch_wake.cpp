/*
 * One mutex-guarded token carries the wake: unpark sets it, park polls and consumes it, so
 * repeated unparks before a park count once.
 */
#include "shell/watch/port_watch_wake.hpp"

#include <algorithm>

namespace vostrel::shell {
namespace {

constexpr std::chrono::milliseconds kParkSlice{100};

}  // namespace

void PortWatchWake::register_port_watch() {
  std::lock_guard lock(mutex_);
  registered_ = true;
}

bool PortWatchWake::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

void PortWatchWake::unpark() {
  std::lock_guard lock(mutex_);
  if (registered_) token_ = true;
}

bool PortWatchWake::park(common::Clock& clock, std::chrono::nanoseconds bound, std::stop_token stop) {
  const auto until = clock.monotonic_now() + bound;
  for (;;) {
    {
      // Looked at before the deadline, so a kept wake counts even with a zero bound.
      std::lock_guard lock(mutex_);
      if (token_) {
        token_ = false;
        return true;
      }
    }
    const auto now = clock.monotonic_now();
    if (now >= until) return false;
    // The last slice is cut to fit: a 250 ms bound sleeps 100, 100, then 50.
    if (!clock.sleep_unless_stopped(std::min<std::chrono::nanoseconds>(kParkSlice, until - now), stop)) return false;
  }
}

}  // namespace vostrel::shell
