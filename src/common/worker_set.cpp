#include "common/worker_set.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vostrel::common {

WorkerSet::~WorkerSet() { stop_and_join(); }

std::expected<void, std::string> WorkerSet::start(std::string name, std::function<void(std::stop_token)> body,
                                                  std::size_t stack_size) {
  std::vector<Worker> ended;
  std::expected<void, std::string> started;
  {
    std::lock_guard lock(mutex_);
    if (stop_.stop_requested()) return std::unexpected("the thread " + name + " was not started: its owner stops");
    // Workers whose bodies have returned are joined below, outside the lock: what their bodies
    // held is let go on their own threads, and may be the last handle of something.
    auto first_ended = std::stable_partition(workers_.begin(), workers_.end(),
                                             [](const Worker& w) { return !w.progress->ended.load(); });
    std::move(first_ended, workers_.end(), std::back_inserter(ended));
    workers_.erase(first_ended, workers_.end());
    auto progress = std::make_shared<Progress>();
    auto thread =
        spawn_thread(std::move(name), stack_size, [progress, token = stop_.get_token(), body = std::move(body)] {
          progress->id = std::this_thread::get_id();
          struct Ended {
            Progress& progress;
            ~Ended() { progress.ended = true; }
          } mark{*progress};
          body(token);
        });
    if (thread) {
      workers_.push_back(Worker{std::move(*thread), std::move(progress)});
    } else {
      started = std::unexpected(thread.error());
    }
  }
  for (auto& worker : ended) (void)worker.thread.join();
  return started;
}

void WorkerSet::request_stop() { stop_.request_stop(); }

void WorkerSet::stop_and_join() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stop_.request_stop();
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    // Only the worker itself can run this while it runs (its body let the set's owner go): it
    // cannot wait for itself and returns once this does.
    if (worker.progress->id.load() == std::this_thread::get_id()) {
      worker.thread.detach();
    } else {
      (void)worker.thread.join();
    }
  }
}

std::size_t WorkerSet::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.progress->ended.load(); }));
}

}  // namespace vostrel::common
