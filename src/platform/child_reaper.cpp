#include "platform/child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace vostrel::platform {
namespace {

constexpr int kLookEveryMs = 100;  // for children without an exit descriptor

}  // namespace

ChildReaper::ChildReaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() { stop(); }

void ChildReaper::wake() const {
  const std::uint64_t one = 1;
  if (wake_fd_) (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void ChildReaper::adopt(pid_t pid, common::UniqueFd exit_fd) {
  std::lock_guard lock(mutex_);
  if (stopped_ || pid <= 0) return;
  children_.push_back(Child{pid, std::move(exit_fd)});
  if (thread_running_) {
    wake();
    return;
  }
  // The thread that ended last is joined by this start.
  thread_running_ = static_cast<bool>(thread_.start("child-reaper", [this](std::stop_token) { run(); }));
  // Without a thread the child waits for the next hand-over; a zombie until then, never lost.
}

std::size_t ChildReaper::waiting() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

void ChildReaper::wait_until_idle() const {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return children_.empty() || stopped_; });
}

void ChildReaper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  idle_.notify_all();
  wake();
  thread_.stop_and_join();
}

bool ChildReaper::reap_ended() {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const Child& child) {
    int status = 0;
    pid_t got;
    do got = ::waitpid(child.pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    // Reaped now, or not ours to reap any more (someone else waited for it).
    return got == child.pid || (got < 0 && errno == ECHILD);
  });
  const bool none_left = children_.empty();
  if (none_left || stopped_) {
    thread_running_ = false;
    idle_.notify_all();
    return true;
  }
  return false;
}

void ChildReaper::run() {
  std::vector<pollfd> fds;
  while (!reap_ended()) {
    fds.clear();
    fds.push_back({.fd = wake_fd_.get(), .events = POLLIN, .revents = 0});
    bool blind = false;  // a child without an exit descriptor
    {
      std::lock_guard lock(mutex_);
      for (const Child& child : children_) {
        if (child.exit_fd) fds.push_back({.fd = child.exit_fd.get(), .events = POLLIN, .revents = 0});
        else blind = true;
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), blind ? kLookEveryMs : -1);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    }
  }
}

ChildReaper& child_reaper() {
  static ChildReaper reaper;
  return reaper;
}

}  // namespace vostrel::platform
