// Threads started together and ended together: one stop source for all of them, each started
// through spawn_thread and joined by the set, never detached. A worker's waits take the set's stop
// token (Clock::sleep_unless_stopped, a condition wait with the token), so that a stop wakes it.
//
// The set is the owner: stop_and_join() (and the destructor) asks every worker to stop and waits
// for each. Starting a worker joins the ones that have ended, so a set that starts short threads
// for a long time keeps no pile of ended ones. A worker that lets the last owner of its own set go
// (so that stop_and_join runs on it) cannot wait for itself: it is past its work and only returns,
// and its handle is let go without a wait; every other worker is waited for.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.hpp"

namespace vostrel::common {

class WorkerSet {
 public:
  WorkerSet() = default;
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;
  ~WorkerSet();

  // Starts a worker whose body gets the set's stop token; stack_size 0 keeps the default. Fails
  // with the system's error when the thread cannot start, and once a stop was asked for.
  std::expected<void, std::string> start(std::string name, std::function<void(std::stop_token)> body,
                                         std::size_t stack_size = 0);
  // Asks every worker to stop, and refuses new ones; returns at once. Any thread.
  void request_stop();
  bool stop_requested() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }
  // request_stop(), then waits for every worker. Any thread; later calls find nothing to wait for.
  void stop_and_join();
  // Workers whose bodies have not returned yet.
  std::size_t running() const;

 private:
  struct Progress {
    std::atomic<std::thread::id> id{};
    std::atomic<bool> ended{false};
  };
  struct Worker {
    ThreadHandle thread;
    std::shared_ptr<Progress> progress;
  };
  mutable std::mutex mutex_;
  std::stop_source stop_;
  std::vector<Worker> workers_;
};

}  // namespace vostrel::common
