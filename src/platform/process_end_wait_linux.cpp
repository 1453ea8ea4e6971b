#include "platform/process_end_wait.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.hpp"
#include "platform/process_alive.hpp"

namespace vostrel::platform {

namespace {

// Readable once the process has ended; -1 with errno set when the kernel gives no descriptor.
int open_pid_descriptor(std::uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool descriptor_says_ended(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

bool wait_for_process_end(std::uint32_t pid, common::Clock& clock, std::chrono::milliseconds bound,
                          std::chrono::milliseconds poll) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return true;
  common::UniqueFd fd(open_pid_descriptor(pid));
  if (!fd && errno == ESRCH) return true;
  // Without a descriptor (an old kernel, a refusal) the process table is asked instead.
  const auto ended = [&] { return fd ? descriptor_says_ended(fd.get()) : !is_process_alive(pid); };
  const auto deadline = clock.monotonic_now() + bound;
  while (!ended()) {
    if (clock.monotonic_now() >= deadline) return false;
    clock.sleep_for(poll);
  }
  return true;
}

}  // namespace vostrel::platform
