#include "window_core/first_show_fallback.hpp"

#include <string>
#include <utility>

#include "common/panic.hpp"

namespace vostrel::window_core {

FirstShowFallbacks::~FirstShowFallbacks() {
  stop_.request_stop();
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) {
    // The application can end on a fallback's own thread, when its post held the last handle
    // for a moment: that thread is past its wait and only returns.
    if (waiter.progress->thread_id.load() == std::this_thread::get_id()) {
      waiter.thread.detach();
    } else {
      (void)waiter.thread.join();
    }
  }
}

void FirstShowFallbacks::start(const platform::app::App& app, common::Clock& clock, std::chrono::nanoseconds delay,
                               std::function<void(platform::app::App&)> task) {
  std::lock_guard lock(mutex_);
  // Threads of fallbacks that are over are joined here, so that finished threads do not pile up.
  std::erase_if(waiters_, [](Waiter& waiter) {
    if (!waiter.progress->done.load()) return false;
    (void)waiter.thread.join();
    return true;
  });
  auto progress = std::make_shared<Progress>();
  auto thread = common::spawn_thread(
      "first-show", 0,
      [progress, stop = stop_.get_token(), post = app.app_poster(), &clock, delay, task = std::move(task)]() mutable {
        progress->thread_id = std::this_thread::get_id();
        if (clock.sleep_unless_stopped(delay, stop)) (void)post(std::move(task));
        progress->done = true;
      });
  if (!thread) common::panic("failed to spawn thread first-show: " + thread.error());
  waiters_.push_back(Waiter{std::move(*thread), std::move(progress)});
}

std::shared_ptr<FirstShowFallbacks> first_show_fallbacks(const platform::app::App& app) {
  if (auto existing = app.try_state<FirstShowFallbacks>()) return existing;
  // Two first users at once: one record wins and both answer it.
  (void)app.manage<FirstShowFallbacks>(std::make_shared<FirstShowFallbacks>());
  return app.try_state<FirstShowFallbacks>();
}

}  // namespace vostrel::window_core
