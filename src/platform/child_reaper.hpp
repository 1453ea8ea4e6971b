// The reaper of children let go while they still ran: one thread, started through the reaper's
// WorkerSet when a child is handed over and none runs, waits on the children's exit descriptors
// (pidfd) and reaps each child as it ends, so that none stays a zombie for the life of the
// process. The thread ends once no child is left; a later hand-over starts another. A child
// without an exit descriptor is looked at every 100 ms. The reaper's end (stop()) wakes the
// thread and joins it; children still running then are left to whoever reaps the process.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "common/io.hpp"
#include "common/worker_set.hpp"

namespace vostrel::platform {

class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();  // stop()
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes a child of this process that still runs, with its exit descriptor (invalid where the
  // kernel gives none). Nothing once the reaper has stopped.
  void adopt(pid_t pid, common::UniqueFd exit_fd);
  // Children handed over and not reaped yet.
  std::size_t waiting() const;
  // Blocks until no handed-over child waits to be reaped (or the reaper has stopped).
  void wait_until_idle() const;
  // Wakes the thread, joins it and takes no child any more.
  void stop();

 private:
  struct Child {
    pid_t pid = -1;
    common::UniqueFd exit_fd;
  };
  void run();
  // Reaps the children that have ended; true when none is left.
  bool reap_ended();
  void wake() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::vector<Child> children_;
  bool thread_running_ = false;
  bool stopped_ = false;
  common::UniqueFd wake_fd_;  // an eventfd: a new child, or the stop
  common::WorkerSet thread_;
};

// The process's reaper, used by a ChildProcess let go while its child runs.
ChildReaper& child_reaper();

}  // namespace vostrel::platform
