// The shell's quit on the system's request, with real processes: the shell (shell_quit_probe.cpp)
// running the program's loop against the runtime stand-in, a private system bus standing in for
// the login manager's, and SIGTERM sent as the session's end sends it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "common/io.hpp"
#include "platform/process.hpp"
#include "sidecar/sidecar_life.hpp"
#include "support/event_log_lines.hpp"
#include "support/runtime_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace vostrel::shell {
namespace {

using test::StandIn;
using test::TempDir;

// A message bus of the system type that lets anyone own any name, so the test can speak as the
// login manager. It ends with the object.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    const common::Path config = dir_ / "system.conf";
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path=" +
        (dir_ / "bus").string() +
        "</listen>"
        "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    EXPECT_TRUE(common::write_file(config, text));
    platform::ProcessCommand command;
    command.program = "dbus-daemon";
    command.args = {"--config-file=" + config.string(), "--nofork", "--print-address=1", "--nopidfile"};
    command.env = platform::inherited_environment();
    command.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::spawn_process(command);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return;
    daemon_ = std::move(*child);
    // The address line is the daemon's signal that it listens.
    std::string line;
    char c;
    while (::read(daemon_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    address_ = line;
  }
  ~PrivateSystemBus() {
    if (connection_) g_object_unref(connection_);
    (void)daemon_.kill();
    (void)daemon_.wait();
  }
  const std::string& address() const { return address_; }

  // Sends PrepareForShutdown(starting) from this test's connection: first as a stranger, then,
  // when as_login_manager, after owning the login manager's name.
  void prepare_for_shutdown(bool starting) {
    GVariant* body = g_variant_new("(b)", starting ? TRUE : FALSE);
    ASSERT_TRUE(g_dbus_connection_emit_signal(connection(), nullptr, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForShutdown", body, nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(connection(), nullptr, nullptr));
  }
  void own_login_manager_name() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    ASSERT_EQ(answer, 1u);  // primary owner
  }

 private:
  GDBusConnection* connection() {
    if (!connection_) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    return connection_;
  }
  TempDir dir_{"vostrel-bus"};
  platform::ChildProcess daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

struct RunningShell {
  StandIn runtime;
  TempDir run_dir{"vostrel-quit-run"};
  platform::ChildProcess shell;
  pid_t sidecar = -1;

  explicit RunningShell(const std::string& system_bus) {
    platform::ProcessCommand command;
    command.program = test::built_file(SHELL_QUIT_PROBE);
    command.args = {run_dir.path().string(), runtime.data_dir().string(), runtime.root().string()};
    command.env = platform::inherited_environment();
    platform::env_set(command.env, "DBUS_SYSTEM_BUS_ADDRESS", system_bus);
    command.stderr_mode = platform::Stdio::Inherit;
    auto child = platform::spawn_process(command);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return;
    shell = std::move(*child);
    auto ready = test::wait_for_file(runtime.data_dir() / "probe.ready");
    EXPECT_TRUE(ready) << "the shell never started its sidecar";
    if (ready) sidecar = std::stoi(*ready);
    // The sidecar serves its ports (and has journaled its command line) before the test goes on.
    EXPECT_TRUE(test::wait_for_file_text(runtime.journal_path(), [](const std::string& text) {
      return text.find("\"listening\"") != std::string::npos;
    }));
  }
  ~RunningShell() {
    (void)shell.kill();
    (void)shell.wait();
  }
  // SIGTERM, then the shell's exit code (-1 when it does not end within the bound).
  int terminate() {
    ::kill(shell.pid(), SIGTERM);
    if (!test::wait_for_process_end(shell.pid(), std::chrono::seconds(60))) return -1;
    auto status = shell.wait();
    return status && status->exited ? status->code : -1;
  }
  // The messages of the event log (without their times).
  std::vector<std::string> log() const { return test::event_log_lines(runtime.data_dir() / "shell-events.log"); }
};

// Each line with its milliseconds cut off ("quit: stop done in 12 ms" -> "quit: stop done in").
std::vector<std::string> without_times(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto line : lines) {
    if (auto at = line.rfind(" in "); at != std::string::npos && line.ends_with(" ms")) line = line.substr(0, at + 3);
    out.push_back(line);
  }
  return out;
}

TEST(ShellQuit, SigtermRunsTheQuitSequenceAndStopsTheSidecar) {
  RunningShell running("unix:path=/nonexistent/system_bus_socket");
  ASSERT_GT(running.sidecar, 0);
  EXPECT_EQ(running.terminate(), 0);
  EXPECT_TRUE(test::wait_for_process_end(running.sidecar)) << "the sidecar outlived the shell";
  EXPECT_EQ(without_times(running.log()),
            (std::vector<std::string>{sidecar::kQuitStopping, "quit: stop --service voice-wake done in",
                                      "quit: stop done in", "quit: finished in"}));
  EXPECT_EQ(running.runtime.supervisor_commands(),
            (std::vector<std::string>{"run --wizard-secret-stdin --parent-pid " + std::to_string(running.shell.pid()),
                                      "stop --service voice-wake", "stop"}));
}

// The login manager announces the shutdown: the quit that follows kills the sidecar and runs no
// stop command. The same announcement from a connection that does not own the manager's name
// changes nothing.
TEST(ShellQuit, ShutdownAnnouncedOnTheSystemBusSkipsTheStopCommands) {
  PrivateSystemBus bus;
  ASSERT_FALSE(bus.address().empty());
  RunningShell running(bus.address());
  ASSERT_GT(running.sidecar, 0);
  bus.prepare_for_shutdown(true);  // not the owner of the name yet: ignored
  bus.own_login_manager_name();
  bus.prepare_for_shutdown(false);
  bus.prepare_for_shutdown(true);
  // Both signals of the owner arrive, in order; the stranger's never counted.
  auto seen = test::wait_for_file_text(running.runtime.data_dir() / "probe.shutdown",
                                       [](const std::string& text) { return text.size() >= 4; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "0\n1\n");

  EXPECT_EQ(running.terminate(), 0);
  EXPECT_TRUE(test::wait_for_process_end(running.sidecar));
  EXPECT_EQ(without_times(running.log()), (std::vector<std::string>{sidecar::kQuitStopping, "quit: finished in"}));
  EXPECT_EQ(running.runtime.supervisor_commands(), (std::vector<std::string>{"run --wizard-secret-stdin --parent-pid " +
                                                                             std::to_string(running.shell.pid())}));
}

}  // namespace
}  // namespace vostrel::shell
