// The first-launch health check against the runtime stand-in's real "update-health" command, with
// its pauses and its gate wait on a fake clock: confirm, roll back, the stale record of another
// version, the wait for the sidecar's first start, and the end of the application after a restore.
#include <thread>

#include "shell/shell_flags.hpp"
#include "shell/update_health.hpp"
#include "update_rig.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::kFrom;
using testing::kNew;
using testing::Json;
using testing::UpdateRig;
namespace fs = std::filesystem;

// Each case builds a rig, sets the flags and gate answer the check will read, wraps the inputs in
// a HealthRun, runs the check once and then reads what it left behind: commands sent, log lines,
// the pending and status files, bad versions and exit codes. Flags and gate must be in place
// before the run, because the check otherwise waits for the sidecar's first start or for a gate
// answer. The texts here are compared whole, so version and wait values must match the rig's
// versions exactly.
const std::string kHealthCommand = "update-health --version 0.2.0 --wait 120";
const std::string kMarkBadCommand = "update-health --version 0.2.0 --mark-bad";
const std::string kPassedLine = "update: 0.2.0 passed its first-launch check";
const std::string kFailedLine = "update: 0.2.0 failed its first-launch check; restoring 0.1.0";

// Keeps a reference to the rig and pointers to its clock, so the rig must outlive it. The exit
// callback captures this object's address, so it must not be copied or moved once built.
struct HealthRun {
  UpdateRig& rig;
  std::vector<int> exits;
  UpdateHealthInputs inputs;

  // The same tries and target version go into both the inputs and the file on disk. The running
  // version stays kNew whatever the target is, so passing "0.3.0" yields a record of another
  // version.
  explicit HealthRun(UpdateRig& r, std::uint32_t tries = 1, std::string_view to = kNew) : rig(r) {
    inputs.paths = rig.stand_in.paths();
    inputs.pending = update::PendingUpdate{std::string(kFrom), std::string(to), tries};
    rig.write_pending(tries, to);
    inputs.clock = &rig.clock;
    // The command's limit in real time unless a case says otherwise: the stand-in answers at once.
    inputs.command_clock = &common::system_clock();
    inputs.running_version = std::string(kNew);
    inputs.rollback = rig.rollback_env();
    // Exit codes are collected instead of ending the test process; an empty list means no exit was
    // asked for.
    inputs.exit_application = [this](int code) { exits.push_back(code); };
  }
  void run() { run_first_launch_check(*rig.app, inputs); }
};

// The two locks are taken one after the other, never together. A reader between them could pair
// the new phase with the old time, so the cases call this before the check starts.
void set_gate(ShellState& state, GatePhase phase, std::optional<common::MonoTime> at) {
  {
    std::lock_guard lock(state.last_phase_mutex);
    state.last_phase = std::move(phase);
  }
  std::lock_guard lock(state.last_gate_answer_at_mutex);
  state.last_gate_answer_at = at;
}

TEST(FirstLaunchCheck, TheVerdictFollowsTheCommandAndTheGateAnswer) {
  struct Case {
    const char* name;
    Json behaviour;                      // of "update-health"
    std::optional<GatePhase> phase;      // none: no gate answer at all
    std::chrono::seconds answer_age{0};  // how old the gate answer is at the check's start
    bool passes;
    bool waits_out_the_gate;  // the 120 s window passed on the check's clock
  };
  // The age limit applies to the done marker only: done at 10 s counts, at 11 s it does not and
  // the full 120 s pass before the rollback, while a phase text still counts at 600 s. A non-zero
  // exit fails the check before any gate wait, hence the quick failure even with no gate answer.
  const Case cases[] = {
      {"locked", Json::object(), GatePhase::phase_text("locked"), 0s, true, false},
      {"fresh done", Json::object(), GatePhase::done(), 10s, true, false},
      {"an old phase text still counts", Json::object(), GatePhase::phase_text("background"), 600s, true, false},
      {"done older than 10 s counts as nothing", Json::object(), GatePhase::done(), 11s, false, true},
      {"the setup service never answers", Json::object(), std::nullopt, 0s, false, true},
      {"update-health exits 1", Json{{"exit", 1}}, GatePhase::phase_text("locked"), 0s, false, false},
      {"update-health refuses without a gate answer", Json{{"exit", 3}}, std::nullopt, 0s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    rig.stand_in.script({{"update-health", c.behaviour}});
    rig.state->sidecar.first_start_done = true;
    if (c.phase) set_gate(*rig.state, *c.phase, rig.clock.monotonic_now() - c.answer_age);
    HealthRun health(rig);
    const auto began = rig.clock.monotonic_now();

    health.run();

    const auto waited = rig.clock.monotonic_now() - began;
    if (c.waits_out_the_gate) {
      EXPECT_GE(waited, 120s);
      EXPECT_LT(waited, 122s);
    } else {
      EXPECT_LT(waited, 1s);
    }
    const auto commands = rig.stand_in.supervisor_commands();
    // Fatal, because front() on an empty list is undefined; it also ends the remaining cases.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), kHealthCommand);
    if (c.passes) {
      EXPECT_FALSE(fs::exists(rig.pending_file()));
      EXPECT_EQ(rig.log_lines(), std::vector<std::string>{kPassedLine});
      EXPECT_EQ(commands.size(), 1u);
      EXPECT_FALSE(fs::exists(rig.status_file()));
    } else {
      EXPECT_FALSE(fs::exists(rig.pending_file()));
      EXPECT_EQ(rig.log_lines().front(), kFailedLine);
      EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
      ASSERT_GE(commands.size(), 2u);
      EXPECT_EQ(commands[1], kMarkBadCommand);
    }
    EXPECT_TRUE(health.exits.empty());  // nothing kept: the new version runs on
  }
}

TEST(FirstLaunchCheck, ACommandStillRunningAt130SecondsIsKilledAndTheVersionRolledBack) {
  UpdateRig rig;
  rig.stand_in.script({{"update-health", {{"hang", true}}}});
  rig.state->sidecar.first_start_done = true;
  set_gate(*rig.state, GatePhase::phase_text("locked"), rig.clock.monotonic_now());
  HealthRun health(rig);
  common::FakeClock& command_clock = test::lasting_fake_clock();
  // Only the command's limit runs on this clock; the check's own pauses stay on the rig's clock.
  health.inputs.command_clock = &command_clock;
  const auto began = command_clock.monotonic_now();

  health.run();

  EXPECT_GE(command_clock.monotonic_now() - began, 130s);
  const auto commands = rig.stand_in.events("command");
  ASSERT_FALSE(commands.empty());
  // Shows that the hung process really ended and was not merely abandoned.
  EXPECT_TRUE(test::wait_for_process_end(commands.front()["pid"].get<pid_t>()));
  EXPECT_EQ(rig.log_lines().front(), kFailedLine);
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
}

TEST(FirstLaunchCheck, AFailedRuntimeCheckRollsBackWithoutAskingTheRuntime) {
  UpdateRig rig;
  shell_flags(*rig.app)->runtime_check_failed = true;
  HealthRun health(rig);

  health.run();

  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  EXPECT_EQ(rig.log_lines().front(), kFailedLine);
  EXPECT_FALSE(fs::exists(rig.pending_file()));
  // The version is recorded as bad although no mark-bad command was sent.
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
}

TEST(FirstLaunchCheck, ARecordOfAnotherVersionIsDeletedAndNothingElseHappens) {
  UpdateRig rig;
  rig.state->sidecar.first_start_done = true;
  HealthRun health(rig, 1, "0.3.0");

  health.run();

  EXPECT_FALSE(fs::exists(rig.pending_file()));
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  EXPECT_TRUE(rig.log_lines().empty());
  EXPECT_FALSE(fs::exists(rig.status_file()));
  EXPECT_TRUE(rig.started_programs().empty());
}

TEST(FirstLaunchCheck, NoRecordDoesNothing) {
  UpdateRig rig;
  rig.state->sidecar.first_start_done = true;
  HealthRun health(rig);
  // The constructor has already written the file, so its survival shows that the check goes by the
  // record in its inputs, not by the disk.
  health.inputs.pending.reset();

  health.run();

  EXPECT_TRUE(fs::exists(rig.pending_file()));
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  EXPECT_TRUE(rig.log_lines().empty());
}

TEST(FirstLaunchCheck, TheFourthStartRollsBackAtOnceAndTheRestoreEndsTheApplication) {
  UpdateRig rig;
  // With an earlier version kept, the rollback can start the helper and exit with 0; without one,
  // the application runs on.
  rig.keep_earlier_version();
  // No sidecar start and no failed check: a wait for either would never end.
  HealthRun health(rig, 4);

  health.run();

  EXPECT_EQ(health.exits, std::vector<int>{0});
  auto started = rig.helper_started();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["argv"], Json::array({"--restore"}));
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
}

TEST(FirstLaunchCheck, WaitsSecondBySecondForTheSidecarsFirstStart) {
  UpdateRig rig;
  rig.stand_in.script({{"update-health", Json::object()}});
  // This clock moves only through advance(), which holds the check in its first pause.
  common::FakeClock& stepped = test::lasting_fake_clock(std::chrono::system_clock::now(), /*auto_advance=*/false);
  set_gate(*rig.state, GatePhase::phase_text("locked"), stepped.monotonic_now());
  HealthRun health(rig);
  health.inputs.clock = &stepped;

  std::thread check([&] { health.run(); });
  stepped.wait_for_sleepers(1);
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  // Set while the check sleeps and before the clock moves. In the reverse order the check could
  // wake, still see false and sleep again, and join() would never return.
  rig.state->sidecar.first_start_done = true;
  stepped.advance(1s);
  check.join();

  EXPECT_EQ(rig.stand_in.supervisor_commands(), std::vector<std::string>{kHealthCommand});
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>{kPassedLine});
  EXPECT_FALSE(fs::exists(rig.pending_file()));
}

}  // namespace
}  // namespace vostrel::shell
