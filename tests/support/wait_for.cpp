/*
 * Waits for a file's text or a process's end by blocking in poll, with the deadline fixed at entry
 * so that repeated wake-ups do not extend it. For files, inotify events serve only as a wake-up:
 * their content is ignored and the file is read again, so the caller's condition alone decides.
 */
#include "support/wait_for.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vostrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit.
int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<std::string> present(const common::Path& path, const std::function<bool(const std::string&)>& done) {
  auto text = common::read_file(path);
  if (text && done(*text)) return *text;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> wait_for_file(const common::Path& path, std::chrono::milliseconds bound) {
  return wait_for_file_text(
      path, [](const std::string& text) { return !text.empty(); }, bound);
}

// The parent folder is watched because the file may not exist yet; if that folder is missing, the
// answer is none at once.
std::optional<std::string> wait_for_file_text(const common::Path& path,
                                              const std::function<bool(const std::string&)>& done,
                                              std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  common::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch) return std::nullopt;
  // Watch first, then look: a file written between the two is seen either way.
  if (::inotify_add_watch(watch.get(), path.parent_path().c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY) < 0)
    return std::nullopt;
  while (true) {
    if (auto text = present(path, done)) return text;
    pollfd fd{.fd = watch.get(), .events = POLLIN, .revents = 0};
    int ready = ::poll(&fd, 1, remaining_ms(until));
    if (ready < 0 && errno == EINTR) continue;
    // One last look when time runs out or poll fails, so text that is already there still counts.
    if (ready <= 0) return present(path, done);
    char events[4096];
    // Empties the queue so that old events do not wake the next poll; the non-blocking descriptor
    // makes the read fail, not hang, once nothing is left.
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
  }
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone; any other failure gives false without waiting.
  if (fd < 0) return errno == ESRCH;
  common::UniqueFd owned(fd);
  while (true) {
    pollfd p{.fd = owned.get(), .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, remaining_ms(until));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace vostrel::test
