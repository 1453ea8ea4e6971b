// Threads a test starts in place of detached ones and joins before it looks at the outcome, also
// those that a started thread starts in its turn.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrel::test {

class JoinedThreads {
 public:
  ~JoinedThreads() { join_all(); }

  // Hands out as a thread starter: `[&threads](auto body) { threads.start(std::move(body)); }`.
  void start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    ++started_;
    threads_.emplace_back(std::move(body));
  }

  // Joins every thread started so far and every thread those start, until none is left.
  void join_all() {
    for (;;) {
      std::thread next;
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        next = std::move(threads_.back());
        threads_.pop_back();
      }
      next.join();
    }
  }

  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  int started_ = 0;
};

}  // namespace vostrel::test
