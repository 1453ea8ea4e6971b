// The update road's rollback as the shell wires it: what it removes, records and logs, how the restore helper beside
// the program is started (a real recording program in its place), the warning when nothing can be restored, the restart
// when the helper cannot start, and the once-per-application rule with both callers (the setup step, before the shell
// state exists, and the health check).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "context/app_config.hpp"
#include "shell_road_rig.hpp"

namespace vostrel::shell {
namespace {

using testing::Json;
using testing::kFrom;
using testing::kNew;
using testing::UpdateRig;
using update::RollbackOutcome;
namespace fs = std::filesystem;

std::string marker_variable_value() { return "kept from the shell's own environment"; }

TEST(UpdateRollback, StartsTheRestoreHelperWithExactlyTheSixVariablesAfterTellingTheRuntime) {
  UpdateRig rig;
  test::ScopedEnv inherited("VOSTREL_TEST_INHERITED", marker_variable_value());
  // A stale value of the shell's own environment must not reach the helper.
  test::ScopedEnv stale("VOSTREL_ROLLBACK_DIR", "/somewhere/else");
  rig.state->sidecar.sidecar.first_start_done = true;
  rig.write_pending(2);
  rig.keep_earlier_version();

  EXPECT_EQ(rig.road()->roll_back(kFrom), RollbackOutcome::restore_started);

  auto started = rig.helper_started();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["argv"], Json::array({"--restore"}));
  const Json& env = (*started)["env"];
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"VOSTREL_SAY",
       "Vostrel 0.2.0 did not start properly and 0.1.0 could only be partly put back. "
       "Install Vostrel again from the website."},
      {"VOSTREL_ROLLBACK_NOTE", (rig.data() / "update-rollback" / "restore-failed.txt").string()},
      {"VOSTREL_ROLLBACK_PID", std::to_string(::getpid())},
      {"VOSTREL_ROLLBACK_KEPT", (rig.data() / "update-rollback" / "0.1.0" / "app").string()},
      {"VOSTREL_ROLLBACK_DIR", rig.installed.path().string()},
      {"VOSTREL_ROLLBACK_APP", rig.program().string()},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<absent>"), value) << name;
  for (const auto& [name, value] : env.items()) {
    if (name.starts_with("VOSTREL_ROLLBACK") || name.starts_with("VOSTREL_SAY")) {
      EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; }))
          << name;
    }
  }
  EXPECT_EQ(env.value("VOSTREL_TEST_INHERITED", ""), marker_variable_value());
  // Detached: a session of its own, nothing on its standard streams.
  EXPECT_EQ((*started)["sid"], (*started)["pid"]);
  EXPECT_NE((*started)["sid"].get<pid_t>(), ::getsid(0));
  EXPECT_EQ((*started)["streams"], Json::array({"/dev/null", "/dev/null", "/dev/null"}));

  // The record went, the version is bad, the runtime was told, and the sidecar's quit sequence ran.
  EXPECT_FALSE(fs::exists(rig.pending_file()));
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
  EXPECT_EQ(rig.stand_in.supervisor_commands(), (std::vector<std::string>{"update-health --version 0.2.0 --mark-bad",
                                                                          "stop --service voice-wake", "stop"}));
  EXPECT_TRUE(rig.state->sidecar.sidecar.quitting);
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>{"update: 0.2.0 failed its first-launch check; restoring 0.1.0"});
  EXPECT_TRUE(rig.restarts.empty());
}

// A FIFO at "update-status.json" held the rollback in its bad-version write after it had removed
// "pending.json", so the earlier version was never put back. Now the FIFO is refused, replaced by a
// record that lists the version, and the restore starts.
TEST(UpdateRollback, AFifoAtTheStatusRecordDoesNotHoldTheRestoreBack) {
  UpdateRig rig;
  rig.write_pending(4);
  rig.keep_earlier_version();
  ASSERT_EQ(::mkfifo(rig.status_file().c_str(), 0600), 0);
  auto rolled = std::async(std::launch::async, [&] { return rig.road()->roll_back(kFrom); });
  if (rolled.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Set the blocked reader free so that the failure is reported instead of hanging.
    const int writer = ::open(rig.status_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "the rollback did not end";
  }
  EXPECT_EQ(rolled.get(), RollbackOutcome::restore_started);
  EXPECT_TRUE(rig.helper_started());
  EXPECT_FALSE(fs::exists(rig.pending_file()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rig.status_file())));
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
}

TEST(UpdateRollback, NothingRestoredTellsThePersonAndLetsTheNewVersionRunOn) {
  const std::string warning =
      "Vostrel 0.2.0 did not start properly and 0.1.0 could not be put back. Install Vostrel again from the website.";
  const std::string failed_line = "update: 0.2.0 failed its first-launch check; restoring 0.1.0";
  struct Case {
    const char* name;
    bool kept;
    bool marked;
    std::vector<std::string> lines;
    RollbackOutcome outcome;
  };
  const Case cases[] = {
      {"no kept copy",
       false,
       true,
       {failed_line, "update: nothing kept to restore", "update: told the person: " + warning},
       RollbackOutcome::nothing_kept},
      // A program outside a marked folder of ours (a shared folder such as bin/) is never restored over.
      {"program folder not ours",
       true,
       false,
       {failed_line, "update: told the person: " + warning},
       RollbackOutcome::no_program_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    rig.write_pending(4);
    if (c.kept) rig.keep_earlier_version();
    if (!c.marked) fs::remove(rig.installed / platform::kProgramFolderMarker);

    EXPECT_EQ(rig.road()->roll_back(kFrom), c.outcome);

    EXPECT_EQ(rig.log_lines(), c.lines);
    auto started = rig.helper_started();
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["argv"], Json::array({"--say"}));
    EXPECT_EQ((*started)["env"].value("VOSTREL_SAY", ""), warning);
    EXPECT_EQ(rig.started_programs().size(), 1u);
    EXPECT_FALSE(fs::exists(rig.pending_file()));
    EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
    // No sidecar was started: neither the runtime nor the quit sequence was asked.
    EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
    EXPECT_FALSE(rig.state->sidecar.sidecar.quitting);
    if (c.kept) {
      EXPECT_TRUE(fs::exists(rig.kept() / "vostrel"));
    }
  }
}

TEST(UpdateRollback, AHelperThatCannotStartRestartsTheProgram) {
  UpdateRig rig;
  rig.write_pending(4);
  rig.keep_earlier_version();
  fs::remove(rig.helper());

  EXPECT_EQ(rig.road()->roll_back(kFrom), RollbackOutcome::helper_not_started);

  ASSERT_EQ(rig.started_programs().size(), 1u);
  EXPECT_EQ(rig.started_programs()[0], (std::vector<std::string>{rig.helper().string(), "--restore"}));
  EXPECT_EQ(rig.restarts.size(), 1u);
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
}

TEST(UpdateRollback, TheBadVersionListKeepsItsLastTwentyAndIsLeftAloneWhenTheVersionIsOnIt) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("0.1." + std::to_string(i));
  {
    SCOPED_TRACE("a full list drops its oldest");
    UpdateRig rig;
    UpdateRig::write(rig.status_file(), Json{{"bad_versions", twenty}, {"state", "applied"}}.dump());
    EXPECT_EQ(rig.road()->roll_back(kFrom), RollbackOutcome::nothing_kept);
    std::vector<std::string> expected(twenty.begin() + 1, twenty.end());
    expected.push_back("0.2.0");
    EXPECT_EQ(rig.bad_versions(), expected);
    EXPECT_EQ(Json::parse(*common::read_file(rig.status_file()))["state"], "applied");
  }
  {
    SCOPED_TRACE("already listed");
    UpdateRig rig;
    const std::string text = R"({"bad_versions": ["0.2.0", "0.1.9"], "state": "rolled-back"})";
    UpdateRig::write(rig.status_file(), text);
    EXPECT_EQ(rig.road()->roll_back(kFrom), RollbackOutcome::nothing_kept);
    EXPECT_EQ(common::read_file(rig.status_file()).value_or(""), text);
  }
}

// ---------------------------------------------------------------------------------------------
// Once per application, and the setup step's own call.

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The setup step on the rig's application (no shell state yet), its worker threads kept, not run.
struct SetupRun {
  UpdateRig& rig;
  std::vector<int> ended;
  std::vector<std::pair<std::string, WorkerBody>> workers;
  SetupEnvironment env;

  explicit SetupRun(UpdateRig& r) : rig(r) {
    env.app_data_dir = [this]() -> std::expected<common::Path, std::string> { return rig.data(); };
    env.profile_dir = [this]() -> std::optional<common::Path> { return rig.installed / "home"; };
    env.setup_service_port = free_port();
    env.print_to_stderr = [](std::string_view) {};
    env.clock = &rig.clock;
    env.start_worker = [this](std::string_view which, WorkerBody body) {
      workers.emplace_back(std::string(which), std::move(body));
    };
    env.road = rig.road_steps();
    env.end_process = [this](int code) { ended.push_back(code); };
  }
  std::expected<SetupOutcome, std::string> run() {
    return setup_main_app(SetupInputs{rig.stand_in.root(), {}, {}}, *rig.app, env);
  }
};

TEST(UpdateRollbackOnce, ASecondCallDoesNothingAtAll) {
  UpdateRig rig;
  rig.write_pending(4);
  EXPECT_EQ(rig.road()->roll_back(kFrom), RollbackOutcome::nothing_kept);
  const auto lines = rig.log_lines();
  const auto starts = rig.started_programs();
  rig.write_pending(5);
  rig.keep_earlier_version();

  EXPECT_EQ(rig.road()->roll_back(kFrom), RollbackOutcome::ran_before);

  EXPECT_EQ(common::read_file(rig.pending_file()).value_or(""), update::pending_update_text(kFrom, kNew, 5));
  EXPECT_EQ(rig.log_lines(), lines);
  EXPECT_EQ(rig.started_programs(), starts);
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
}

TEST(UpdateRollbackOnce, TheSetupStepRollsBackTheFourthStartAndTheHealthCheckThenDoesNothing) {
  const std::string running(context::kVersionText);
  UpdateRig rig(/*with_state=*/false);
  UpdateRig::write(rig.pending_file(), update::pending_update_text(kFrom, running, 3));
  SetupRun setup(rig);

  auto outcome = setup.run();
  ASSERT_TRUE(outcome) << outcome.error();
  // Nothing kept: the person is told and the start goes on, without the runtime or a quit sequence.
  EXPECT_TRUE(setup.ended.empty());
  EXPECT_EQ(rig.log_lines().front(), "update: " + running + " failed its first-launch check; restoring 0.1.0");
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  EXPECT_EQ(outcome->pending_update, (update::PendingUpdate{std::string(kFrom), running, 4}));
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{running});

  // The health thread gets the counted record; its own rollback finds the rollback done.
  const auto lines = rig.log_lines();
  UpdateRig::write(rig.pending_file(), update::pending_update_text(kFrom, running, 4));
  rig.keep_earlier_version();
  const auto health = std::find_if(setup.workers.begin(), setup.workers.end(),
                                   [](const auto& w) { return w.first == kUpdateHealthWorker; });
  ASSERT_NE(health, setup.workers.end());
  health->second(std::stop_token());
  EXPECT_EQ(rig.log_lines(), lines);
  EXPECT_TRUE(fs::exists(rig.pending_file()));
  EXPECT_EQ(rig.started_programs().size(), 1u);  // the warning of the setup step's rollback only
}

TEST(UpdateRollbackOnce, TheSetupStepEndsTheProcessOnceTheRestoreHasStarted) {
  const std::string running(context::kVersionText);
  UpdateRig rig(/*with_state=*/false);
  UpdateRig::write(rig.pending_file(), update::pending_update_text(kFrom, running, 7));
  rig.keep_earlier_version();
  SetupRun setup(rig);

  auto outcome = setup.run();

  EXPECT_EQ(setup.ended, std::vector<int>{0});
  EXPECT_FALSE(outcome);
  auto started = rig.helper_started();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["argv"], Json::array({"--restore"}));
  // No shell state existed: no "--mark-bad", no quit sequence, and nothing after step 7 ran.
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  EXPECT_TRUE(setup.workers.empty());
}

}  // namespace
}  // namespace vostrel::shell
