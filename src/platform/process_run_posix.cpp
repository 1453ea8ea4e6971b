#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "platform/process_run.hpp"

namespace vostrel::platform {

namespace {

constexpr std::chrono::milliseconds kInjectedClockRealWait{5};

// What has come out of the child so far.
struct Collected {
  std::string text;
  bool too_large = false;
  bool read_failed = false;
  bool at_end = false;
};

// Reads whatever the pipe holds now, without waiting; at most a bounded amount per call, so that a
// child that writes without pause cannot keep us from looking at the clock.
void drain_available(int fd, Collected& out) {
  char buffer[65536];
  for (int reads = 0; reads < 64 && !out.at_end && !out.read_failed; ++reads) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (!out.too_large) {
        if (out.text.size() + static_cast<std::size_t>(n) > kRunOutputCap) {
          out.too_large = true;
          out.text.clear();
          out.text.shrink_to_fit();
        } else {
          out.text.append(buffer, static_cast<std::size_t>(n));
        }
      }
      continue;
    }
    if (n == 0) {
      out.at_end = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    out.read_failed = true;
  }
}

void kill_and_reap(ChildProcess& child) {
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

std::expected<std::string, RunFailure> run_with_timeout(ProcessCommand command, std::chrono::nanoseconds limit,
                                                        common::Clock& clock, std::stop_token stop) {
  const bool real_time = &clock == &common::system_clock();
  if (stop.stop_requested()) return std::unexpected(RunFailure::stopped);
  // A stop asked for from another thread wakes the wait through this eventfd; without one (none
  // could be made) the stop is still seen at the next look.
  const common::UniqueFd stop_fd(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  const std::stop_callback wake(stop, [fd = stop_fd.get()] {
    if (fd >= 0) (void)::eventfd_write(fd, 1);
  });
  command.stdout_mode = Stdio::Pipe;
  auto started = spawn_process(command);
  if (!started) return std::unexpected(RunFailure::not_started);
  ChildProcess child = std::move(*started);
  const common::MonoTime deadline = clock.monotonic_now() + limit;

  const int out_fd = child.stdout_pipe.get();
  ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  Collected collected;

  for (;;) {
    drain_available(out_fd, collected);
    auto state = child.try_wait();
    if (!state) {
      kill_and_reap(child);
      return std::unexpected(RunFailure::lost);
    }
    if (*state) {
      // Everything the child wrote before it ended is in the pipe now; a descendant that still
      // holds the pipe open must not keep us here, so the last read does not wait either.
      drain_available(out_fd, collected);
      if (!(*state)->success()) return std::unexpected(RunFailure::failed);
      if (collected.too_large || collected.read_failed || !common::is_valid_utf8(collected.text))
        return std::unexpected(RunFailure::output_refused);
      return std::move(collected.text);
    }
    if (stop.stop_requested()) {
      kill_and_reap(child);
      return std::unexpected(RunFailure::stopped);
    }
    const common::MonoTime now = clock.monotonic_now();
    if (now >= deadline) {
      kill_and_reap(child);
      return std::unexpected(RunFailure::timed_out);
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (stop_fd.get() >= 0) fds[count++] = pollfd{stop_fd.get(), POLLIN, 0};
    if (!collected.at_end && !collected.read_failed) fds[count++] = pollfd{out_fd, POLLIN, 0};
    if (child.exit_fd() >= 0) fds[count++] = pollfd{child.exit_fd(), POLLIN, 0};
    if (real_time) {
      // Wake at once on output or on the child's end, else at the next look.
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      auto wait = std::min<std::chrono::milliseconds>(remaining, kRunPollInterval);
      if (::poll(fds, count, static_cast<int>(wait.count())) < 0 && errno != EINTR)
        ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
    } else {
      // An injected clock: each look waits at most a moment in real time for the child, then the
      // interval passes on that clock, so a fake clock runs a limit some twenty times faster.
      (void)::poll(fds, count, static_cast<int>(kInjectedClockRealWait.count()));
      (void)clock.sleep_unless_stopped(kRunPollInterval, stop);
    }
  }
}

}  // namespace vostrel::platform
