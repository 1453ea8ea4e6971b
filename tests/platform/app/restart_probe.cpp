// A small program on the headless backend with the single-instance guard that restarts itself
// once, started as a real process by the restart tests. Usage: restart_probe DIR OUT [--restart]
// [--watch] [--hold FIFO] [ARGS...]
//   First start with --restart: with --watch it starts a child that watches this process id and
//   writes OUT.watch once the process has ended; then it writes OUT.first and restarts.
//   Restarted start: with --hold it writes OUT.held and waits until the test opens FIFO for
//   writing; then, like a plain start, it takes the guard (or hands over and ends with 0).
//   A start that took the guard and does not restart writes OUT.ready (its pid, session, standard
//   streams and the display variables it got), then writes the first second start it is handed
//   to OUT.second and ends with 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/io.hpp"
#include "common/json.hpp"
#include "platform/app/headless.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/process.hpp"

using namespace vostrel;
using namespace vostrel::platform::app;

namespace {

std::string option(int argc, char** argv, const std::string& name) {
  for (int i = 3; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return "";
}

bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 3; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

std::string env_or_null(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

std::string stream_target(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// A child that waits for this process to end (through a pid descriptor) and then writes `out`.
void start_watcher(const std::string& out) {
  platform::ProcessCommand watcher;
  watcher.program = "/usr/bin/python3";
  watcher.args = {"-c",
                  "import os, select, sys\n"
                  "try:\n"
                  "    fd = os.pidfd_open(int(sys.argv[1]))\n"
                  "    select.select([fd], [], [])\n"
                  "except ProcessLookupError:\n"
                  "    pass\n"
                  "open(sys.argv[2] + '.tmp', 'w').write('gone ' + sys.argv[1])\n"
                  "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n",
                  std::to_string(::getpid()), out};
  watcher.env = platform::inherited_environment();
  auto child = platform::spawn_process(watcher);
  if (!child) std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[1];
  const std::string out = argv[2];
  const bool restarted = std::getenv("RESTART_PROBE_RESTARTED") != nullptr;
  const bool restart = !restarted && flag(argc, argv, "--restart");

  if (restarted) {
    if (std::string hold = option(argc, argv, "--hold"); !hold.empty()) {
      (void)common::atomic_write(out + ".held", std::to_string(::getpid()), 0644);
      int fd = ::open(hold.c_str(), O_RDONLY | O_CLOEXEC);  // blocks until the test opens it for writing
      if (fd >= 0) ::close(fd);
    }
  }

  AppBuilder builder;
  builder.plugin(single_instance_plugin(
      [out](App& app, const std::vector<std::string>& args, const std::string& cwd) {
        common::Json record = {{"argv", args}, {"cwd", cwd}, {"pid", ::getpid()}};
        (void)common::atomic_write(out + ".second", record.dump(), 0644);
        app.exit(0);
      },
      SingleInstanceOptions{.identifier = "restart", .dir = dir, .clock = nullptr}));
  builder.setup([=](App& app) -> std::expected<void, std::string> {
    if (restart) {
      if (flag(argc, argv, "--watch")) start_watcher(out + ".watch");
      (void)common::atomic_write(out + ".first", std::to_string(::getpid()), 0644);
      ::setenv("RESTART_PROBE_RESTARTED", "1", 1);
      app.restart();
      return {};
    }
    common::Json ready = {{"pid", ::getpid()},
                          {"session", ::getsid(0)},
                          {"stdin", stream_target(0)},
                          {"stdout", stream_target(1)},
                          {"stderr", stream_target(2)},
                          {"DISPLAY", env_or_null("DISPLAY")},
                          {"WAYLAND_DISPLAY", env_or_null("WAYLAND_DISPLAY")},
                          {"DBUS_SESSION_BUS_ADDRESS", env_or_null("DBUS_SESSION_BUS_ADDRESS")}};
    (void)common::atomic_write(out + ".ready", ready.dump(), 0644);
    return {};
  });
  auto app = builder.build(std::make_shared<HeadlessBackend>());
  if (!app) return 3;
  app->run({});
}
