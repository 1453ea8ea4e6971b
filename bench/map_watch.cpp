// Starts a program and prints how long it took until it mapped its first top-level window on the
// X display, then leaves it running and exits:
//
//   vostrel-bench-mapwatch TIMEOUT_SECONDS PROGRAM [ARGS...]
//
// prints "PID MILLISECONDS" on stdout; exits 1 when no window was mapped in time (the program is
// then ended).
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vostrel-bench-mapwatch TIMEOUT_SECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  double limit_ms = std::atof(argv[1]) * 1e3;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  double start = now_ms();
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int fd = ConnectionNumber(display);
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) {
        std::printf("%d %.1f\n", static_cast<int>(child), now_ms() - start);
        return 0;
      }
    }
    double left = limit_ms - (now_ms() - start);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left) + 1);
  }
  kill(child, SIGTERM);
  return 1;
}
