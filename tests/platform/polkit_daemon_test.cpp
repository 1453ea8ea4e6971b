// The consent check against a real polkit daemon: a private bus of the system's kind with polkitd
// on it, which sees our installed policy file as its only action (a mount namespace of its own
// puts the file where polkit reads actions). The test runs as root, whom polkit always
// authorizes; a process of the user "nobody" stands for a user who must prove who they are.
// Skipped where the machine has no polkitd, no dbus-daemon or no mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/polkit_bus.hpp"
#include "platform/polkit_consent.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform {
namespace {

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kActionsFolder = "/usr/share/polkit-1/actions";
constexpr const char* kPolicyFile = "com.vostrox.shell.quick-unlock.policy";

// A child with its standard output on a pipe; its first line is read as its sign of readiness.
struct Child {
  pid_t pid = -1;
  std::string first_line;

  static Child start(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 20'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') child.first_line += c;
    ::close(out[0]);
    return child;
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

class PolkitDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPolkitd) || test::run_shell("command -v dbus-daemon >/dev/null") != 0)
      GTEST_SKIP() << "no polkit daemon or no dbus-daemon on this machine";
    if (test::run_shell("unshare --mount true 2>/dev/null") != 0)
      GTEST_SKIP() << "no mount namespace here: polkitd cannot be shown our action alone";
    const std::string folder = dir_.path().string();
    // polkitd runs as its own user: it must reach the bus's socket and read the policy file.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::create_directories(dir_ / "actions");
    std::filesystem::copy_file(test::source_dir() / "cmake" / kPolicyFile, dir_ / "actions" / kPolicyFile);
    const std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + folder +
                               R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";
    ASSERT_TRUE(common::write_file(dir_ / "bus.conf", config));
    bus_ = Child::start({"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus_.first_line.starts_with("unix:")) << "the bus did not start: " << bus_.first_line;
    address_ = bus_.first_line;
  }

  void TearDown() override {
    nobody_.stop();
    polkitd_.stop();
    bus_.stop();
  }

  // polkitd on the bus, in a mount namespace where our policy file is its only action.
  void start_polkitd() {
    const std::string script = "mount --bind \"$1\" " + std::string(kActionsFolder) +
                               " && DBUS_SYSTEM_BUS_ADDRESS=\"$2\" exec " + kPolkitd + " --no-debug";
    // polkitd writes nothing when it is ready; its name on the bus is the sign.
    polkitd_ = Child{};
    polkitd_.pid = ::fork();
    if (polkitd_.pid == 0) {
      ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(), "sh",
               (dir_ / "actions").c_str(), address_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_EQ(test::run_shell("DBUS_SYSTEM_BUS_ADDRESS='" + address_ +
                              "' gdbus wait --system --timeout 20 org.freedesktop.PolicyKit1"),
              0)
        << "polkitd did not take its name";
  }

  // A process of the user "nobody", once it runs as that user.
  int nobody_process() {
    nobody_ = Child::start(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", "echo ready; exec sleep 600"});
    if (nobody_.first_line != "ready") throw std::runtime_error("no process of nobody: " + nobody_.first_line);
    return nobody_.pid;
  }

  std::shared_ptr<PolkitPeer> peer(std::string action = std::string(kQuickUnlockAction), int pid = 0) {
    return make_polkit_bus_peer({.bus_address = address_, .action_id = std::move(action), .subject_pid = pid});
  }

  test::TempDir dir_{"vostrel-polkit"};
  Child bus_;
  Child polkitd_;
  Child nobody_;
  std::string address_;
};

TEST_F(PolkitDaemon, NoBusOrNoPolkitOnItIsUnsupported) {
  PolkitConsent on_a_bus_without_polkit(peer());
  EXPECT_EQ(on_a_bus_without_polkit.check_availability(), ConsentAvailability::unsupported);
  EXPECT_EQ(peer()->check_quietly(), std::unexpected(PolkitFailure::no_polkit));

  PolkitConsent without_a_bus(make_polkit_bus_peer({.bus_address = "unix:path=" + (dir_ / "no-bus-here").string()}));
  EXPECT_EQ(without_a_bus.check_availability(), ConsentAvailability::unsupported);
  EXPECT_FALSE(without_a_bus.request_verification());
}

TEST_F(PolkitDaemon, OurActionForThisProcessIsAvailableAndVerified) {
  start_polkitd();
  // The asking connection is the subject; polkit authorizes root without a prompt.
  EXPECT_EQ(peer()->check_quietly(), (PolkitAnswer{true, false}));
  PolkitConsent consent(peer());
  EXPECT_EQ(consent.check_availability(), ConsentAvailability::available);
  auto prompt = consent.request_verification();
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ((*prompt)->wait(), true);
}

TEST_F(PolkitDaemon, AnActionPolkitDoesNotKnowIsUnsupported) {
  start_polkitd();
  EXPECT_EQ(peer("com.vostrox.shell.no-such-action")->check_quietly(), std::unexpected(PolkitFailure::unknown_action));
  PolkitConsent consent(peer("com.vostrox.shell.no-such-action"));
  EXPECT_EQ(consent.check_availability(), ConsentAvailability::unsupported);
  auto prompt = consent.request_verification();
  ASSERT_TRUE(prompt);
  EXPECT_FALSE((*prompt)->wait()) << "no verified user from an unknown action";
}

// A user who must type their own password, with no login session and so no agent to ask it.
TEST_F(PolkitDaemon, AUserWhoMustProveThemselvesWithoutAnAgentIsNotSetUpAndNeverVerified) {
  start_polkitd();
  const int pid = nobody_process();
  EXPECT_EQ(peer(std::string(kQuickUnlockAction), pid)->check_quietly(), (PolkitAnswer{false, true}));
  EXPECT_EQ(peer(std::string(kQuickUnlockAction), pid)->session_agent(), SessionAgent::no_session);
  PolkitConsent consent(peer(std::string(kQuickUnlockAction), pid));
  EXPECT_EQ(consent.check_availability(), ConsentAvailability::not_set_up);

  // The prompting check comes back at once, still a challenge: nobody could show a prompt.
  auto prompt = consent.request_verification();
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ((*prompt)->wait(), false);

  // A prompt given up before its wait ends not verified, without waiting on polkit.
  auto given_up = consent.request_verification();
  ASSERT_TRUE(given_up);
  (*given_up)->cancel();
  EXPECT_EQ((*given_up)->wait(), false);
}

}  // namespace
}  // namespace vostrel::platform
