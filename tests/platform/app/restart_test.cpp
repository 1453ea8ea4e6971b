// Restart as a new process: real processes of a small probe program with the single-instance
// guard (restart_probe.cpp), started by the test and restarting themselves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <map>

#include "common/io.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace vostrel::platform::app {
namespace {

using test::TempDir;

struct Probe {
  TempDir dir{"vostrel-restart"};
  common::Path guard_dir = dir / "run";
  common::Path out = dir / "out";
  std::map<pid_t, ChildProcess> children;
  // Restarted programs are not our children; a failed test must not leave them waiting.
  std::vector<pid_t> strays;
  ~Probe() {
    for (pid_t pid : strays)
      if (!test::wait_for_process_end(pid, std::chrono::milliseconds(0))) ::kill(pid, SIGKILL);
  }

  // Starts the probe as our child with the given extra arguments and environment changes.
  pid_t start(const std::vector<std::string>& extra, const std::vector<EnvVar>& env_changes = {}) {
    ProcessCommand command;
    command.program = test::built_file(RESTART_PROBE);
    command.args = {guard_dir.string(), out.string()};
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    command.env = inherited_environment();
    env_remove(command.env, "RESTART_PROBE_RESTARTED");
    for (const auto& v : env_changes) env_set(command.env, v.name, v.value);
    command.working_dir = dir.path();
    auto child = spawn_process(command);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return -1;
    pid_t pid = child->pid();
    children.emplace(pid, std::move(*child));
    return pid;
  }
  // The exit code of a child started here, within 20 s; -1 when it did not end (it is killed).
  int exit_code(pid_t pid) {
    ChildProcess& child = children.at(pid);
    if (!test::wait_for_process_end(pid)) {
      (void)child.kill();
      (void)child.wait();
      return -1;
    }
    auto status = child.wait();
    return status && status->exited ? status->code : -1;
  }
  std::optional<common::Json> record(const std::string& suffix) {
    auto text = test::wait_for_file(out.string() + suffix);
    if (!text) return std::nullopt;
    return common::Json::parse(*text);
  }
};

TEST(Restart, StartsANewDetachedProcessThatChildrenSeeTheOldOneLeave) {
  Probe probe;
  const pid_t first =
      probe.start({"--restart", "--watch"}, {{"DISPLAY", ":77"},
                                             {"WAYLAND_DISPLAY", "wayland-test"},
                                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  ASSERT_GT(first, 0);
  // The old process ends by itself once the new one is started.
  EXPECT_EQ(probe.exit_code(first), 0);

  auto ready = probe.record(".ready");
  ASSERT_TRUE(ready) << "the restarted program never took the guard";
  const pid_t restarted = (*ready)["pid"].get<pid_t>();
  probe.strays.push_back(restarted);
  EXPECT_NE(restarted, first);
  // Its own session, nothing of our terminal or pipes, the desktop variables kept.
  EXPECT_EQ((*ready)["session"].get<pid_t>(), restarted);
  for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ((*ready)[stream], "/dev/null") << stream;
  EXPECT_EQ((*ready)["DISPLAY"], ":77");
  EXPECT_EQ((*ready)["WAYLAND_DISPLAY"], "wayland-test");
  EXPECT_EQ((*ready)["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/nonexistent/bus");

  // A child of the old process that watches its parent's id saw it end.
  auto watched = test::wait_for_file(probe.out.string() + ".watch");
  ASSERT_TRUE(watched) << "the watching child never saw its parent end";
  EXPECT_EQ(*watched, "gone " + std::to_string(first));

  // The restarted program is the running instance: a later start is handed to it.
  const pid_t later = probe.start({"--open"});
  EXPECT_EQ(probe.exit_code(later), 0);
  auto second = probe.record(".second");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["pid"].get<pid_t>(), restarted);
  EXPECT_EQ((*second)["argv"].back(), "--open");
  EXPECT_TRUE(test::wait_for_process_end(restarted));
}

// A start that comes while the old process has let the guard go and the new one has not taken it
// yet runs as the instance, and the restarted program hands itself over to it: neither start is
// lost, and nothing is handed to the process that is ending.
TEST(Restart, SecondStartDuringTheRestartIsNotLost) {
  Probe probe;
  const common::Path hold = probe.dir / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const pid_t first = probe.start({"--restart", "--hold", hold.string()});
  ASSERT_GT(first, 0);
  auto held = test::wait_for_file(probe.out.string() + ".held");
  ASSERT_TRUE(held);
  const pid_t restarted = std::stoi(*held);
  probe.strays.push_back(restarted);
  EXPECT_NE(restarted, first);
  EXPECT_EQ(probe.exit_code(first), 0);

  const pid_t during = probe.start({"--during"});
  auto ready = probe.record(".ready");
  ASSERT_TRUE(ready) << "the start during the restart did not take the free guard";
  EXPECT_EQ((*ready)["pid"].get<pid_t>(), during);

  // Let the restarted program go on: it finds the guard taken and hands its command line over.
  int release = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0);
  ::close(release);
  EXPECT_TRUE(test::wait_for_process_end(restarted));
  auto second = probe.record(".second");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["pid"].get<pid_t>(), during);
  const auto argv = (*second)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv.at(0), test::built_file(RESTART_PROBE));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--hold"), argv.end());
  EXPECT_EQ(probe.exit_code(during), 0);
}

}  // namespace
}  // namespace vostrel::platform::app
