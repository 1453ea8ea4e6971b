// The port watch against the stand-in setup service, pass by pass on a fake clock: the phase rules
// (the done marker and its 30 s, refused answers, the probe, a racing hidden-window report), the
// lock and replay of windows, the quick unlock and the install it starts, the ready report and its
// 60 s, the update offer, the automatic update check and the tray items.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/semver.hpp"
#include "shell/tray/shell_tray.hpp"
#include "shell/update/shell_road.hpp"
#include "shell/watch/port_watch.hpp"
#include "shell/windows/routing_fixture.hpp"
#include "sidecar/signed/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_folder.hpp"
#include "support/wait_for.hpp"
#include "update/update_road.hpp"
#include "update_app/app_plugin.hpp"
#include "update_app/menu_item.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sidecar::SetupServiceOutcome;
using StandIn = vostrel::test::StandInSetupService;

const std::string kSecret(64, 'a');
const std::string kQuickKey(64, 'b');

// A state answer of the setup service.
Json answer(const std::string& step, std::optional<std::string> lock = std::nullopt, Json extra = Json::object()) {
  Json value = extra;
  value["step"] = step;
  if (lock) value["lock"] = {{"state", *lock}};
  return value;
}

// The stand-in for one test: every request verified, its clock never held against ours.
Json scenario(Json members) {
  members["port"] = 0;
  members["skew_ms"] = 30LL * 24 * 3600 * 1000;
  return members;
}

// The shell of the routing tests with its tray, the port watch's inputs and what it started.
struct WatchedShell : test::RoutedShell {
  std::optional<ShellTrayItems> items;
  int quick_unlocks = 0;
  std::vector<std::string> installs;

  // The road runs from `program` when one is given, else from this test program.
  explicit WatchedShell(const std::function<void(platform::app::AppBuilder&)>& plugins = {},
                        const common::Path& program = {})
      : RoutedShell(plugins) {
    state->sidecar.wizard_secret = kSecret;
    state->sidecar.quick_unlock_key = kQuickKey;
    std::filesystem::create_directories(folder / "data" / "state");
    state->sidecar.paths = sidecar::ShellPaths{folder / "runtime", folder / "data"};
    // The road as the setup step makes it; its checks reach this machine for the update host.
    SetupEnvironment env;
    env.clock = &clock;
    env.road.network.resolve = {"updates.vostrel-shell.net:1:127.0.0.1"};
    env.road.program = program;
    auto road = shell_update_road(*app, state, env);
    if (!road) throw std::runtime_error(road.error());
    auto tray = build_shell_tray(*app, context);
    if (!tray) throw std::runtime_error(tray.error());
    tray_built = true;
    items = tray->items;
  }

  PortWatchInputs inputs(std::uint16_t port, bool held_at_start = false) {
    return PortWatchInputs{
        .context = context,
        .app_data = folder / "data",
        .wizard_secret = kSecret,
        .paths = sidecar::ShellPaths{folder / "runtime", folder / "data"},
        .update_check_item = items->update_check,
        .open_item = items->open,
        .dashboard_item = items->dashboard,
        .port_held_at_start = held_at_start,
        .clock = &clock,
        .port = port,
        .start_quick_unlock = [this](const platform::app::App&) { ++quick_unlocks; },
        .update_road = state->update_road,
        .start_install = [this] { installs.push_back(state->update_road->ready_version().value_or("")); },
    };
  }

  // One pass, then what it posted to the event loop.
  SetupServiceOutcome pass(PortWatch& watch) {
    auto outcome = watch.pass();
    backend->pump();
    return outcome;
  }

  platform::app::HeadlessMenuItem item(std::string_view id) const {
    const auto tray = backend->tray("tray");
    if (tray)
      for (const auto& i : tray->items)
        if (i.id == id) return i;
    throw std::runtime_error("no tray item");
  }
  void set_item_text(std::string_view id, const std::string& text) {
    backend->set_menu_item_text("tray", std::string(id), text);
  }
  // Runs what other threads post to the loop until `done` holds; false after `bound` without it.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      backend->pump();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }
  long main_hides() const {
    auto w = backend->window("main");
    return w ? std::count(w->operations.begin(), w->operations.end(), "hide") : 0;
  }
  void make_ready(const std::string& version) {
    update::ReadyUpdateRecord record;
    record.update.version = version;
    record.package_path = folder / "data" / "update-staging" / version / "update.bin";
    state->update_road->ready().store(std::move(record));
  }
  std::size_t journal_count(const StandIn& service, const std::string& path, const std::string& verdict = "ok") const {
    std::size_t n = 0;
    for (const auto& entry : service.journal()) n += entry["path"] == path && entry["verdict"] == verdict;
    return n;
  }
};

TEST(PortWatchPhase, DoneThenSilenceKeepsTheMarkerThirtySecondsWhileTheSnapshotTrustsItTen) {
  WatchedShell shell;
  auto service = std::make_unique<StandIn>(kSecret, scenario({{"state", answer("done", "open")}}));
  PortWatch watch(*shell.app, shell.inputs(service->port()));
  EXPECT_EQ(shell.pass(watch), SetupServiceOutcome::of_phase("done"));
  EXPECT_EQ(shell.stored_phase(), GatePhase::done());
  EXPECT_EQ(gate_state_snapshot(*shell.state, shell.clock), GatePhase::done());
  service.reset();  // the service falls silent

  struct Step {
    std::chrono::milliseconds at;  // since the answer
    GatePhase stored;
    GatePhase snapshot;
  };
  const Step steps[] = {
      {5s, GatePhase::done(), GatePhase::done()}, {10s, GatePhase::done(), GatePhase::done()},
      {10'001ms, GatePhase::done(), GatePhase{}}, {30s, GatePhase::done(), GatePhase{}},
      {30'001ms, GatePhase{}, GatePhase{}},       {60s, GatePhase{}, GatePhase{}},
  };
  const auto answered = shell.clock.monotonic_now();
  for (const auto& step : steps) {
    shell.clock.advance(answered + step.at - shell.clock.monotonic_now());
    EXPECT_EQ(shell.pass(watch), SetupServiceOutcome::no_answer()) << step.at.count();
    EXPECT_EQ(shell.stored_phase(), step.stored) << step.at.count();
    EXPECT_EQ(gate_state_snapshot(*shell.state, shell.clock), step.snapshot) << step.at.count();
  }
}

TEST(PortWatchPhase, ARefusedAnswerEndsTheMarkerAtOnceUnlessSomethingElseHoldsThePort) {
  struct Case {
    const char* name;
    bool held_at_start;
    GatePhase at_5s;
    GatePhase at_30s;
    GatePhase at_35s;
  };
  const Case cases[] = {
      {"refused", false, GatePhase{}, GatePhase{}, GatePhase{}},
      {"refused on a port held by another", true, GatePhase::done(), GatePhase::done(), GatePhase{}},
  };
  for (const auto& c : cases) {
    WatchedShell shell;
    shell.answer(GatePhase::done());  // a done answer of a pass before
    StandIn service(kSecret, scenario({{"state", answer("done", "open")}, {"fault", "wrong_mac"}}));
    PortWatch watch(*shell.app, shell.inputs(service.port(), c.held_at_start));
    const auto start = shell.clock.monotonic_now();
    for (auto [at, want] : {std::pair{5s, c.at_5s}, {30s, c.at_30s}, {35s, c.at_35s}}) {
      shell.clock.advance(start + at - shell.clock.monotonic_now());
      const auto outcome = shell.pass(watch);
      EXPECT_EQ(outcome, c.held_at_start ? SetupServiceOutcome::no_answer() : SetupServiceOutcome::rejected())
          << c.name;
      EXPECT_EQ(shell.stored_phase(), want) << c.name << " at " << at.count();
      EXPECT_EQ(watch.memory().probe, c.held_at_start) << c.name;
    }
    EXPECT_EQ(shell.journal_count(service, "/api/gate"), 3u) << c.name;
  }
}

TEST(PortWatchPhase, APhaseTextStaysThroughSilenceAndRefusals) {
  WatchedShell shell;
  auto service = std::make_unique<StandIn>(
      kSecret, scenario({{"state", answer("done", "background")}, {"fault_script", {nullptr, "wrong_mac"}}}));
  PortWatch watch(*shell.app, shell.inputs(service->port()));
  EXPECT_EQ(shell.pass(watch), SetupServiceOutcome::of_phase("background"));
  shell.clock.advance(5s);
  EXPECT_EQ(shell.pass(watch), SetupServiceOutcome::rejected());
  EXPECT_EQ(shell.stored_phase(), GatePhase::phase_text("background"));
  service.reset();
  shell.clock.advance(60s);
  EXPECT_EQ(shell.pass(watch), SetupServiceOutcome::no_answer());
  EXPECT_EQ(shell.stored_phase(), GatePhase::phase_text("background"));
  EXPECT_EQ(gate_state_snapshot(*shell.state, shell.clock), GatePhase::phase_text("background"));
}

TEST(PortWatchPhase, AHiddenWindowReportInFlightKeepsBackground) {
  WatchedShell shell;
  StandIn service(kSecret, scenario({{"state", answer("done", "open")}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  // report_windows_hidden moved a fresh done to "background" and its report has not ended.
  shell.answer(GatePhase::phase_text("background"));
  HiddenWindowReports* reports = &shell.context->reports;
  reports->pending = 1;
  EXPECT_EQ(shell.pass(watch), SetupServiceOutcome::of_phase("done"));
  EXPECT_EQ(shell.stored_phase(), GatePhase::phase_text("background"));
  // Once the report has ended, the next done answer counts.
  reports->pending = 0;
  reports->events += 1;
  shell.clock.advance(5s);
  shell.pass(watch);
  EXPECT_EQ(shell.stored_phase(), GatePhase::done());
}

TEST(PortWatchPhase, ANewPhaseTextLocksTheWindowsOnce) {
  struct Case {
    const char* name;
    std::vector<Json> answers;
    long locks;
  };
  const Case cases[] = {
      {"locked twice", {answer("done", "locked"), answer("done", "locked")}, 1},
      {"locked then background", {answer("done", "locked"), answer("done", "background")}, 2},
      {"done, sign-in, done", {answer("done", "open"), answer("signin"), answer("done", "open")}, 1},
      {"done only", {answer("done", "open"), answer("done", "open")}, 0},
  };
  for (const auto& c : cases) {
    WatchedShell shell;
    StandIn service(kSecret, scenario({{"answers", {{"/api/gate", c.answers}}}}));
    PortWatch watch(*shell.app, shell.inputs(service.port()));
    const long before = shell.main_hides();
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      shell.pass(watch);
      shell.clock.advance(5s);
    }
    EXPECT_EQ(shell.main_hides() - before, c.locks) << c.name;
  }
}

TEST(PortWatchPhase, DoneReplaysTheRememberedWindowOnce) {
  WatchedShell shell;
  StandIn service(kSecret,
                  scenario({{"answers", {{"/api/gate", {answer("done", "background"), answer("done", "open")}}}}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  shell.pass(watch);
  {
    RoutingState* routing = &shell.context->routing;
    std::lock_guard lock(routing->remembered_mutex);
    routing->remembered_window_request = "main";
  }
  const long forward = shell.forward_count("main");
  shell.clock.advance(5s);
  shell.pass(watch);
  EXPECT_EQ(shell.forward_count("main"), forward + 1);
  EXPECT_FALSE(take_remembered_window_request(*shell.context));
  shell.clock.advance(5s);
  shell.pass(watch);
  EXPECT_EQ(shell.forward_count("main"), forward + 1);
}

TEST(PortWatchQuickUnlock, StartsOnlyInTheBackgroundWhenTheServiceAsks) {
  struct Case {
    const char* name;
    Json answer;
    int starts;
  };
  const Case cases[] = {
      {"background, asked", answer("done", "background", {{"quick_asked", true}}), 2},
      {"background, not asked", answer("done", "background"), 0},
      {"locked, asked", answer("done", "locked", {{"quick_asked", true}}), 0},
      {"open, asked", answer("done", "open", {{"quick_asked", true}}), 0},
      {"background, asked as a text", answer("done", "background", {{"quick_asked", "true"}}), 0},
  };
  for (const auto& c : cases) {
    WatchedShell shell;
    StandIn service(kSecret, scenario({{"state", c.answer}}));
    PortWatch watch(*shell.app, shell.inputs(service.port()));
    for (int i = 0; i < 2; ++i) {
      shell.pass(watch);
      shell.clock.advance(5s);
    }
    // Each pass asks; the quick unlock itself keeps to one at a time.
    EXPECT_EQ(shell.quick_unlocks, c.starts) << c.name;
  }
}

TEST(PortWatchUpdate, TheInstallStartsOnceOnApprovalWhileLockedOrSigningIn) {
  struct Case {
    const char* name;
    Json answer;
    std::optional<std::string> ready;
    std::vector<std::string> installs;
  };
  const Json approved = {{"update", {{"approved", "1.4.0"}, {"version", "1.4.0"}}}};
  const Case cases[] = {
      {"locked", answer("done", "locked", approved), "1.4.0", {"1.4.0"}},
      {"signing in", answer("signin", std::nullopt, approved), "1.4.0", {"1.4.0"}},
      {"background", answer("done", "background", approved), "1.4.0", {}},
      {"open", answer("done", "open", approved), "1.4.0", {}},
      {"another version waits", answer("done", "locked", approved), "1.4.1", {}},
      {"nothing waits", answer("done", "locked", approved), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    WatchedShell shell;
    if (c.ready) shell.make_ready(*c.ready);
    StandIn service(kSecret, scenario({{"state", c.answer}}));
    PortWatch watch(*shell.app, shell.inputs(service.port()));
    for (int i = 0; i < 3; ++i) {
      shell.pass(watch);
      shell.clock.advance(5s);
    }
    EXPECT_EQ(shell.installs, c.installs) << c.name;
  }
}

TEST(PortWatchUpdate, ANewApprovalStartsTheInstallAgain) {
  WatchedShell shell;
  shell.make_ready("1.4.0");
  const Json first = {{"update", {{"approved", "1.4.0"}}}};
  const Json none = Json::object();
  StandIn service(kSecret, scenario({{"answers",
                                      {{"/api/gate",
                                        {answer("done", "locked", first), answer("done", "locked", none),
                                         answer("done", "locked", first)}}}}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  for (int i = 0; i < 3; ++i) {
    shell.pass(watch);
    shell.clock.advance(5s);
  }
  // The remembered version stays through the pass without an approval: no second start.
  EXPECT_EQ(shell.installs, std::vector<std::string>{"1.4.0"});
}

TEST(PortWatchUpdate, TheReadyReportAtMostOncePerMinuteUntilTheServiceNamesTheVersion) {
  struct Case {
    const char* name;
    std::string service_key;  // the quick-unlock key the service checks the proof with
    std::string known;        // "update"."version" the service names at first
    // Report requests the service has seen after the passes at 0, 55, 60, 115 and 120 s.
    std::vector<std::size_t> seen;
    std::size_t refused;
  };
  const Case cases[] = {
      // The service cannot check our proof and never takes the report: one a minute.
      {"not taken", std::string(64, 'c'), "1.3.0", {1, 1, 2, 2, 3}, 3},
      // The service takes it; from then on its answers name the version.
      {"taken", kQuickKey, "1.3.0", {1, 1, 1, 1, 1}, 0},
      {"already named", kQuickKey, "1.4.0", {0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    WatchedShell shell;
    shell.make_ready("1.4.0");
    StandIn service(kSecret, scenario({{"state", answer("done", "open", {{"update", {{"version", c.known}}}})},
                                       {"quick_unlock_key", c.service_key}}));
    PortWatch watch(*shell.app, shell.inputs(service.port()));
    std::vector<std::size_t> seen;
    for (int i = 0; i <= 24; ++i) {
      shell.pass(watch);
      if (i == 0 || i == 11 || i == 12 || i == 23 || i == 24) {
        std::size_t n = 0;
        for (const auto& entry : service.journal()) n += entry["path"] == "/api/update/ready";
        seen.push_back(n);
      }
      shell.clock.advance(5s);
    }
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(shell.journal_count(service, "/api/update/ready", "bad_os_auth"), c.refused) << c.name;
    EXPECT_EQ(sidecar::copy_known_update_version(shell.state->sidecar.setup_status), c.refused ? "1.3.0" : "1.4.0")
        << c.name;
  }
}

TEST(PortWatchUpdate, NoReadyReportWithoutTheKeyOrALockCode) {
  struct Case {
    const char* name;
    std::string quick_key;
    Json state;
  };
  const Case cases[] = {
      {"no quick-unlock key", "", answer("done", "open")},
      // A verified answer always carries a step, so no lock code means no answer at all.
      {"no lock code", kQuickKey, Json{{"step", 3}}},
  };
  for (const auto& c : cases) {
    WatchedShell shell;
    shell.state->sidecar.quick_unlock_key = c.quick_key;
    shell.make_ready("1.4.0");
    StandIn service(kSecret, scenario({{"state", c.state}}));
    PortWatch watch(*shell.app, shell.inputs(service.port()));
    shell.pass(watch);
    std::size_t n = 0;
    for (const auto& entry : service.journal()) n += entry["path"] == "/api/update/ready";
    EXPECT_EQ(n, 0u) << c.name;
  }
}

// The updater plug-in with settings that pass the vetting; its one endpoint resolves to this
// machine, where nothing answers the check.
void with_updater(platform::app::AppBuilder& builder) {
  const Json settings = {
      {"endpoints", {"https://updates.vostrel-shell.net:1/latest.json"}},
      {"pubkey",
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhDQUFCQWdNRUJRWU"
       "hDQWtLQ3d3TkRnOFFFUklURkJVV0Z4Z1pHaHNjSFI0Zgo="}};
  builder.plugin(update_app::updater_app_plugin(update::updater::updater_builder_new(), settings,
                                                {"vostrel-shell", *common::parse_semver("1.2.3"), {}}));
}

TEST(PortWatchUpdate, TheAutomaticCheckStartsOnlyWhenEverythingHoldsAndThenEverySixHours) {
  struct Case {
    const char* name;
    bool updater;
    Json answer;
    bool first_start_done;
    bool starts;
  };
  const Json ok = {{"status_ok", true}};
  const Case cases[] = {
      {"open", true, answer("done", "open", ok), true, true},
      {"background", true, answer("done", "background", ok), true, true},
      {"no updater settings", false, answer("done", "open", ok), true, false},
      {"locked", true, answer("done", "locked", ok), true, false},
      {"status not ok", true, answer("done", "open", {{"status_ok", 1}}), true, false},
      {"before the sidecar's first start", true, answer("done", "open", ok), false, false},
  };
  for (const auto& c : cases) {
    WatchedShell shell(c.updater ? with_updater : std::function<void(platform::app::AppBuilder&)>{});
    shell.state->sidecar.sidecar.first_start_done = c.first_start_done;
    auto updates = shell.state->update_road;
    ASSERT_EQ(updates->vetted_updater_key().has_value(), c.updater) << c.name;
    StandIn service(kSecret, scenario({{"state", c.answer}}));
    PortWatch watch(*shell.app, shell.inputs(service.port()));
    // A check that starts notes its start and ends failed (nothing answers it), said on the item.
    auto started_at = [&](common::WallTime at, std::chrono::milliseconds bound = 20s) {
      return shell.pump_until(
          [&] {
            return updates->last_check() == at && !updates->check_running() &&
                   shell.item(kItemUpdateCheck).text == "Update check failed";
          },
          bound);
    };
    const common::WallTime first = shell.clock.wall_now();
    shell.pass(watch);
    if (!c.starts) {
      // A check would start on a thread of its own and end within moments here.
      EXPECT_FALSE(started_at(first, 2s)) << c.name;
      EXPECT_FALSE(updates->last_check()) << c.name;
      continue;
    }
    ASSERT_TRUE(started_at(first)) << c.name;
    // Not again before six hours of wall-clock time; at six hours, and after the clock was set
    // back, again.
    for (auto [at, again] : {std::pair{first + 21'599s, false}, {first + 21'600s, true}, {first - 1s, true}}) {
      shell.clock.advance(5s);
      shell.clock.set_wall(at);
      shell.pass(watch);
      if (again) {
        EXPECT_TRUE(started_at(shell.clock.wall_now())) << c.name;
      } else {
        EXPECT_FALSE(started_at(shell.clock.wall_now(), 2s)) << c.name;
      }
    }
  }
}

// A check asked for from the tray before it could run (the runtime not well, the account locked)
// starts at the first pass that allows it, six hours or not; a pass that finds the account locked
// says once what to do, unless the item speaks of a waiting update.
TEST(PortWatchUpdate, ACheckAskedForBeforeItMayRunStartsOnceItMay) {
  WatchedShell shell(with_updater);
  shell.state->sidecar.sidecar.first_start_done = true;
  auto updates = shell.state->update_road;
  const Json ok = {{"status_ok", true}};
  StandIn service(kSecret,
                  scenario({{"answers",
                             {{"/api/gate",
                               {answer("done", "open", ok), answer("done", "open"), answer("done", "open", ok),
                                answer("done", "locked", ok), answer("done", "locked", ok), answer("done", "open", ok),
                                answer("done", "open", ok), answer("done", "locked", ok)}}}}}));
  // No ready report here: its answer would stand between the passes.
  shell.state->sidecar.quick_unlock_key.clear();
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  const auto check_ended_at = [&](common::WallTime at, std::chrono::milliseconds bound = 20s) {
    return shell.pump_until([&] { return updates->last_check() == at && !updates->check_running(); }, bound);
  };
  const auto next_pass = [&] {
    shell.clock.advance(5s);
    shell.pass(watch);
  };
  // Pass 1, open and well: the automatic check of the start.
  shell.pass(watch);
  ASSERT_TRUE(check_ended_at(shell.clock.wall_now()));
  // Pass 2, the runtime not well: asked now, it waits; pass 3, well again: it starts.
  next_pass();
  updates->ask_for_check();
  next_pass();
  ASSERT_TRUE(check_ended_at(shell.clock.wall_now()));
  EXPECT_FALSE(updates->check_asked());
  // Asked again; pass 4 finds the account locked: the item says so, once; pass 5 leaves it.
  updates->ask_for_check();
  next_pass();
  EXPECT_EQ(shell.item(kItemUpdateCheck).text, "Open Vostrel to check for updates");
  shell.set_item_text(kItemUpdateCheck, "changed elsewhere");
  next_pass();
  EXPECT_EQ(shell.item(kItemUpdateCheck).text, "changed elsewhere");
  EXPECT_TRUE(updates->check_asked());
  // Pass 6, open: the kept check starts.
  next_pass();
  ASSERT_TRUE(check_ended_at(shell.clock.wall_now()));
  const common::WallTime last = shell.clock.wall_now();
  // Pass 7: nothing asked, six hours not passed; pass 8, locked with an update waiting: the item
  // keeps speaking of it.
  next_pass();
  EXPECT_FALSE(check_ended_at(shell.clock.wall_now(), 2s));
  EXPECT_EQ(updates->last_check(), last);
  shell.make_ready("1.4.0");
  shell.set_item_text(kItemUpdateCheck, "Update ready");
  updates->ask_for_check();
  next_pass();
  EXPECT_EQ(shell.item(kItemUpdateCheck).text, "Update ready");
}

TEST(PortWatchUpdate, ANewOfferBringsTheWizardForwardOnce) {
  WatchedShell shell;
  const Json offer = {{"update", {{"offer", true}}}};
  StandIn service(kSecret,
                  scenario({{"answers",
                             {{"/api/gate",
                               {answer("done", "open"), answer("done", "open", offer), answer("done", "open", offer),
                                answer("done", "open"), answer("done", "open", offer)}}}}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  std::vector<long> forward;
  const long start = shell.forward_count("wizard");
  for (int i = 0; i < 5; ++i) {
    shell.pass(watch);
    forward.push_back(shell.forward_count("wizard") - start);
    shell.clock.advance(5s);
  }
  EXPECT_EQ(forward, (std::vector<long>{0, 1, 1, 1, 2}));
}

TEST(PortWatchTray, TheAccountItemsFollowTheLockCode) {
  WatchedShell shell;
  StandIn service(kSecret, scenario({{"answers",
                                      {{"/api/gate",
                                        {answer("done", "open"), answer("signin"), answer("done", "locked"),
                                         answer("done", "background"), answer("done", "Open")}}}}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  struct Want {
    std::string open;
    bool dashboard;
  };
  const Want wants[] = {
      {"Open Vostrel", true}, {"Sign in…", false}, {"Sign in…", false}, {"Open Vostrel", true}, {"Sign in…", false}};
  for (const auto& want : wants) {
    shell.pass(watch);
    EXPECT_EQ(shell.item(kItemOpen).text, want.open);
    EXPECT_EQ(shell.item(kItemDashboard).enabled, want.dashboard);
    shell.clock.advance(5s);
  }
}

TEST(PortWatchTray, TheAccountItemsAreSetOnlyWhenTheLockCodeChanges) {
  WatchedShell shell;
  StandIn service(kSecret, scenario({{"state", answer("done", "locked")}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  shell.pass(watch);
  EXPECT_EQ(shell.item(kItemOpen).text, "Sign in…");
  // Whatever else wrote the item last stays while the code does not change.
  shell.set_item_text(kItemOpen, "changed elsewhere");
  shell.clock.advance(5s);
  shell.pass(watch);
  EXPECT_EQ(shell.item(kItemOpen).text, "changed elsewhere");
}

TEST(PortWatchTray, TheUpdateCheckTextFollowsAWaitingUpdateInTheBackground) {
  WatchedShell shell;
  StandIn service(
      kSecret, scenario({{"answers",
                          {{"/api/gate",
                            {answer("done", "open"), answer("done", "background"), answer("done", "background"),
                             answer("done", "open"), answer("done", "background"), answer("done", "background")}}}}}));
  // No ready report here: its answer (the service's open state) would stand between the passes.
  shell.state->sidecar.quick_unlock_key.clear();
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  const std::string first = shell.item(kItemUpdateCheck).text;
  // Pass 1, open, nothing waits: the condition stays false and the item keeps its text.
  shell.pass(watch);
  EXPECT_EQ(shell.item(kItemUpdateCheck).text, first);
  shell.make_ready("1.4.0");
  struct Step {
    std::function<void()> before;
    std::string text;
  };
  const Step steps[] = {
      {[] {}, "Update ready — open Vostrel to install"},  // background, waiting
      {[&] { shell.set_item_text(kItemUpdateCheck, "Checking for updates…"); }, "Checking for updates…"},  // unchanged
      {[] {}, "Update ready"},                                                          // open, still waiting
      {[] {}, "Update ready — open Vostrel to install"},                                // background again
      {[&] { (void)shell.state->update_road->ready().take(); }, "Check for updates…"},  // taken
  };
  for (const auto& step : steps) {
    shell.clock.advance(5s);
    step.before();
    shell.pass(watch);
    EXPECT_EQ(shell.item(kItemUpdateCheck).text, step.text);
  }
}

// A program folder this user cannot replace: a check lets the waiting update go, and once the
// item no longer speaks of a waiting update it says which folder needs write access (not "Check
// for updates…", which a click would only answer with the same sentence).
TEST(PortWatchTray, OnceNothingWaitsTheItemSaysWhichFolderNeedsWriteAccess) {
  vostrel::test::TempDir dir;
  const common::Path lib = dir / "lib";
  std::filesystem::create_directories(lib / "vostrel");
  ASSERT_TRUE(common::write_file(lib / "vostrel" / "vostrel", "the program", 0755));
  ASSERT_TRUE(common::write_file(lib / "vostrel" / "vostrel-program-folder", ""));
  WatchedShell shell(with_updater, lib / "vostrel" / "vostrel");
  shell.state->sidecar.sidecar.first_start_done = true;
  shell.state->sidecar.quick_unlock_key.clear();
  auto updates = shell.state->update_road;
  // In the background, the runtime not well: the watch starts no check of its own.
  StandIn service(kSecret, scenario({{"state", answer("done", "background")}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  shell.make_ready("1.4.0");
  shell.pass(watch);
  EXPECT_EQ(shell.item(kItemUpdateCheck).text, "Update ready — open Vostrel to install");
  vostrel::test::UnwritableFolder unwritable(lib);
  if (!unwritable.refused().empty()) GTEST_SKIP() << "no unwritable folder here: " << unwritable.refused();
  const std::string sentence = "Updates need write access to " + lib.string();
  updates->start_check(update_app::menu_update_check_item(*shell.app, shell.items->update_check));
  ASSERT_TRUE(shell.pump_until([&] { return updates->last_check() && !updates->check_running(); }));
  EXPECT_FALSE(updates->ready_version());
  EXPECT_EQ(updates->write_access_needed(), sentence);
  shell.clock.advance(5s);
  shell.pass(watch);
  EXPECT_EQ(shell.item(kItemUpdateCheck).text, sentence);
}

TEST(PortWatchAccountCheck, TheMarkerIsTakenAndTheStateAskedOnce) {
  WatchedShell shell;
  StandIn service(kSecret, scenario({{"state", answer("done", "open")}}));
  PortWatch watch(*shell.app, shell.inputs(service.port()));
  const common::Path marker = shell.folder / "data" / "state" / "account-check.due";
  ASSERT_TRUE(common::write_file(marker.string(), ""));
  shell.pass(watch);
  EXPECT_FALSE(std::filesystem::exists(marker));
  shell.clock.advance(5s);
  shell.pass(watch);
  // The check runs on its own thread: wait for the service to have journaled it.
  ASSERT_TRUE(vostrel::test::wait_for_file_text(service.journal_path(), [](const std::string& text) {
    return text.find("\"/api/state\"") != std::string::npos;
  }));
  EXPECT_EQ(shell.journal_count(service, "/api/state"), 1u);
}

}  // namespace
}  // namespace vostrel::shell
