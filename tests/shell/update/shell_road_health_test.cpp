// The update road's first-launch health check as the shell wires it, against the runtime stand-in's real
// "update-health" command, with its pauses and its gate wait on a fake clock: confirm, roll back, the stale record of
// another version, the wait for the sidecar's first start, and the end of the application after a restore.
#include <future>
#include <stop_token>
#include <thread>

#include "shell_road_rig.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::kFrom;
using testing::kNew;
using testing::UpdateRig;
namespace fs = std::filesystem;

const std::string kHealthCommand = "update-health --version 0.2.0 --wait 120";
const std::string kMarkBadCommand = "update-health --version 0.2.0 --mark-bad";
const std::string kPassedLine = "update: 0.2.0 passed its first-launch check";
const std::string kFailedLine = "update: 0.2.0 failed its first-launch check; restoring 0.1.0";

// A start of the new version: the record written as the start before left it, this start counted
// by the road, then its first-launch check on the calling thread.
struct HealthRun {
  UpdateRig& rig;
  std::vector<int>& exits;
  // Changes to the road's steps (another clock for the pauses or for the runtime's commands).
  std::function<void(update::RoadSteps&)> adjust;
  bool count = true;                  // false: the start counted no record
  bool runtime_check_failed = false;  // the status watch reports a failed runtime check first
  bool ended_at_start = false;        // the count rolled back and the restore started
  std::stop_token stop{};             // the application's stop, as the check's thread gets it

  explicit HealthRun(UpdateRig& r, std::uint32_t tries = 1, std::string_view to = kNew) : rig(r), exits(r.exits) {
    // The count adds this start to what the record held.
    rig.write_pending(to == kNew && tries > 0 ? tries - 1 : tries, to);
  }
  void run() {
    auto road = rig.road(kNew, adjust);
    if (count) ended_at_start = road->count_this_start() == update::RollbackOutcome::restore_started;
    if (runtime_check_failed) (void)road->runtime_check_failed(false);
    if (!ended_at_start) road->first_launch_check(stop);
  }
};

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
    rig.state->sidecar.sidecar.first_start_done = true;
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
  rig.state->sidecar.sidecar.first_start_done = true;
  set_gate(*rig.state, GatePhase::phase_text("locked"), rig.clock.monotonic_now());
  HealthRun health(rig);
  common::FakeClock& command_clock = test::lasting_fake_clock();
  health.adjust = [&](update::RoadSteps& steps) { steps.command_clock = &command_clock; };
  const auto began = command_clock.monotonic_now();

  health.run();

  EXPECT_GE(command_clock.monotonic_now() - began, 130s);
  const auto commands = rig.stand_in.events("command");
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(test::wait_for_process_end(commands.front()["pid"].get<pid_t>()));
  EXPECT_EQ(rig.log_lines().front(), kFailedLine);
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
}

// The application ends while the runtime's health command runs: the stop kills the command at once,
// not at its 130 s limit, and the check ends without a verdict (the record stays, nothing is marked
// bad or logged).
TEST(FirstLaunchCheck, AStopDuringTheHealthCommandKillsItAndGivesNoVerdict) {
  UpdateRig rig;
  rig.stand_in.script({{"update-health", {{"hang", true}}}});
  rig.state->sidecar.sidecar.first_start_done = true;
  set_gate(*rig.state, GatePhase::phase_text("locked"), rig.clock.monotonic_now());
  HealthRun health(rig);
  std::stop_source stop;
  health.stop = stop.get_token();
  std::promise<void> ended;
  std::thread check([&] {
    health.run();
    ended.set_value();
  });
  const auto started = test::wait_for_file_text(rig.stand_in.journal_path(), [](const std::string& text) {
    return text.find("update-health") != std::string::npos;
  });
  stop.request_stop();
  auto done = ended.get_future();
  const bool ended_soon = done.wait_for(5s) == std::future_status::ready;
  check.join();
  ASSERT_TRUE(started) << "the health command never ran";
  EXPECT_TRUE(ended_soon) << "the stop did not end the health command";

  const auto commands = rig.stand_in.events("command");
  ASSERT_EQ(commands.size(), 1u) << "only the health command: nothing is marked bad";
  EXPECT_TRUE(test::wait_for_process_end(commands.front()["pid"].get<pid_t>(), 1s));
  EXPECT_TRUE(fs::exists(rig.pending_file()));
  EXPECT_TRUE(rig.log_lines().empty());
  EXPECT_TRUE(rig.bad_versions().empty());
  EXPECT_TRUE(health.exits.empty());
}

TEST(FirstLaunchCheck, AFailedRuntimeCheckRollsBackWithoutAskingTheRuntime) {
  UpdateRig rig;
  HealthRun health(rig);
  health.runtime_check_failed = true;

  health.run();

  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  EXPECT_EQ(rig.log_lines().front(), kFailedLine);
  EXPECT_FALSE(fs::exists(rig.pending_file()));
  EXPECT_EQ(rig.bad_versions(), std::vector<std::string>{"0.2.0"});
}

TEST(FirstLaunchCheck, ARecordOfAnotherVersionIsDeletedAndNothingElseHappens) {
  UpdateRig rig;
  rig.state->sidecar.sidecar.first_start_done = true;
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
  rig.state->sidecar.sidecar.first_start_done = true;
  HealthRun health(rig);
  health.count = false;

  health.run();

  EXPECT_TRUE(fs::exists(rig.pending_file()));
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  EXPECT_TRUE(rig.log_lines().empty());
}

TEST(FirstLaunchCheck, TheFourthStartRollsBackAtOnceAndTheRestoreEndsTheApplication) {
  UpdateRig rig;
  rig.keep_earlier_version();
  // No sidecar start and no failed check: a wait for either would never end.
  HealthRun health(rig, 4);

  health.run();

  // The count itself rolled back: the start ends the process (the setup step's end, no exit).
  EXPECT_TRUE(health.ended_at_start);
  EXPECT_TRUE(health.exits.empty());
  auto started = rig.helper_started();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["argv"], Json::array({"--restore"}));
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
}

TEST(FirstLaunchCheck, WaitsSecondBySecondForTheSidecarsFirstStart) {
  UpdateRig rig;
  rig.stand_in.script({{"update-health", Json::object()}});
  common::FakeClock& stepped = test::lasting_fake_clock(std::chrono::system_clock::now(), /*auto_advance=*/false);
  set_gate(*rig.state, GatePhase::phase_text("locked"), stepped.monotonic_now());
  HealthRun health(rig);
  health.adjust = [&](update::RoadSteps& steps) { steps.clock = &stepped; };

  std::thread check([&] { health.run(); });
  stepped.wait_for_sleepers(1);
  EXPECT_TRUE(rig.stand_in.supervisor_commands().empty());
  rig.state->sidecar.sidecar.first_start_done = true;
  stepped.advance(1s);
  check.join();

  EXPECT_EQ(rig.stand_in.supervisor_commands(), std::vector<std::string>{kHealthCommand});
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>{kPassedLine});
  EXPECT_FALSE(fs::exists(rig.pending_file()));
}

}  // namespace
}  // namespace vostrel::shell
