// The first-show fallbacks of one application's timed window builds. Each waits on a thread of its
// own on the application's window clock and then posts its show task. They belong to the
// application: when it goes, a fallback still waiting stops at once, posts nothing, no longer
// touches the clock, and its thread is joined.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/thread.hpp"
#include "platform/app/app.hpp"

namespace vostrel::window_core {

class FirstShowFallbacks {
 public:
  FirstShowFallbacks() = default;
  FirstShowFallbacks(const FirstShowFallbacks&) = delete;
  FirstShowFallbacks& operator=(const FirstShowFallbacks&) = delete;
  // Stops the fallbacks still waiting and waits for their threads.
  ~FirstShowFallbacks();

  // Waits `delay` on `clock`, then posts `task` to the loop of `app`; neither the wait nor the
  // queued task keeps the application alive. Panics when the thread cannot be started.
  void start(const platform::app::App& app, common::Clock& clock, std::chrono::nanoseconds delay,
             std::function<void(platform::app::App&)> task);

 private:
  struct Progress {
    std::atomic<std::thread::id> thread_id{};
    std::atomic<bool> done{false};
  };
  struct Waiter {
    common::ThreadHandle thread;
    std::shared_ptr<Progress> progress;
  };
  std::mutex mutex_;
  std::stop_source stop_;
  std::vector<Waiter> waiters_;
};

// The fallbacks of the application, made at the first use.
std::shared_ptr<FirstShowFallbacks> first_show_fallbacks(const platform::app::App& app);

}  // namespace vostrel::window_core
