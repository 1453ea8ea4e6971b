/*
 * Turns a termination signal into an ordinary exit request by way of a pipe. The handler does
 * nothing but write one byte; a detached thread blocks on the other end and calls the stored
 * request function, which a signal handler could not safely do. The pipe, thread and handlers are
 * set up once, in that order, while the request function can be replaced later under the mutex.
 */
#include "platform/app/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/thread.hpp"

namespace vostrel::platform::app {

namespace {

// Signals and their handlers belong to the whole process, so this is process-wide state.
struct SignalRoute {
  std::mutex mutex;
  std::function<void(int)> request_exit;
  int pipe_read = -1;
  bool installed = false;
};

SignalRoute& route() {
  static SignalRoute* r = new SignalRoute();  // never destroyed: the watcher thread outlives main
  return *r;
}

// Kept outside SignalRoute because the handler cannot take its mutex; it is set before the
// handlers are installed.
int g_pipe_write = -1;

// Restores errno because the signal may land between a failed call and the interrupted code's
// reading of its error.
extern "C" void on_quit_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  if (g_pipe_write >= 0) (void)!::write(g_pipe_write, &byte, 1);
  errno = saved;
}

void watch(SignalRoute* r) {
  while (true) {
    unsigned char byte = 0;
    ssize_t got = ::read(r->pipe_read, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // The function is copied under the lock and called after it is released, so a slow request
    // does not hold up exit_on_quit_signals.
    std::function<void(int)> request;
    {
      std::lock_guard lock(r->mutex);
      request = r->request_exit;
    }
    if (request) request(kQuitSignalExitCode);
  }
}

}  // namespace

std::expected<void, std::string> exit_on_quit_signals(const App& app) {
  SignalRoute& r = route();
  std::lock_guard lock(r.mutex);
  // Replaced before the installed check, which is how a later call redirects signals without a
  // second pipe or thread.
  r.request_exit = app.exit_requester();
  if (r.installed) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // A burst of signals must never block a handler: extra bytes are dropped, one is enough.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  r.pipe_read = fds[0];
  g_pipe_write = fds[1];
  auto watcher = common::spawn_thread("quit-signals", 0, [p = &r] { watch(p); });
  if (!watcher) return std::unexpected("signal watcher: " + watcher.error());
  watcher->detach();
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(signo, &action, nullptr) != 0)
      return std::unexpected(std::string("sigaction: ") + std::strerror(errno));
  }
  r.installed = true;
  return {};
}

}  // namespace vostrel::platform::app
