// The status watch on the headless backend, driven pass by pass on a fake clock, against the
// runtime stand-in: its real sidecar ("run" binds the fixed loopback ports, hence a network
// namespace per case) and its real "status --json" commands.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/event_log.hpp"
#include "common/io.hpp"
#include "common/panic.hpp"
#include "context/app_config.hpp"
#include "platform/app/headless.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/tray_tooltip.hpp"
#include "shell/update/shell_road.hpp"
#include "shell/watch/status_watch.hpp"
#include "shell/watch/ui_service_health.hpp"
#include "shell/windows/ui_gate_windows.hpp"
#include "shell/windows/window_routing.hpp"
#include "sidecar/runtime_command.hpp"
#include "sidecar/setup_service_state.hpp"
#include "support/event_log_lines.hpp"
#include "support/runtime_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "update/pending_update.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using platform::app::App;
using platform::app::AppBuilder;
using platform::app::HeadlessBackend;
using platform::app::PageLoadPhase;
using Json = nlohmann::json;

// The event log of this test process: its path is fixed once per process.
const common::Path& event_log_file() {
  static test::TempDir dir("vostrel-watch-log");
  static const common::Path path = [] {
    common::Path p = dir / "shell-events.log";
    common::set_event_log_path(p);
    return p;
  }();
  return path;
}

// The lines logged since it was made, without their time stamps.
class LogTail {
 public:
  LogTail() : from_(test::event_log_size(event_log_file())) {}
  std::vector<std::string> lines() const { return test::event_log_lines(event_log_file(), from_); }
  long count(std::string_view text) const {
    const auto all = lines();
    return std::count(all.begin(), all.end(), std::string(text));
  }

 private:
  std::uintmax_t from_;
};

// What the setup service's answers say of the account, for the length of a block.
struct LockCodeScope {
  LockCodeScope(ShellState& state, sidecar::LockCode code) : state_(state) {
    state_.sidecar.setup_status.lock_code = code;
  }
  ~LockCodeScope() { state_.sidecar.setup_status.lock_code = sidecar::kLockNone; }
  ShellState& state_;
};

struct WatchRig {
  test::StandIn stand_in;
  common::FakeClock clock{common::WallTime{} + 1'800'000'000s, /*auto_advance=*/false};
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::optional<App> app;
  std::shared_ptr<ShellState> state;
  std::vector<std::vector<std::string>> restarts;
  bool check_passes = true;
  bool marker_written = true;
  common::Clock* command_clock = nullptr;
  std::optional<StatusWatch> watch;
  std::shared_ptr<TrayTooltipState> tooltip = std::make_shared<TrayTooltipState>();
  // The shell's context over the state; none in a rig without the state.
  std::shared_ptr<ShellContext> context;
  LogTail log;

  explicit WatchRig(bool with_state = true) {
    (void)event_log_file();
    log = LogTail();
    AppBuilder builder;
    window_core::page_record_plugin(builder, clock);
    builder.restart_exec([this](const std::vector<std::string>& argv) { restarts.push_back(argv); });
    auto built = builder.build(backend);
    EXPECT_TRUE(built.has_value());
    app = *built;
    app->start({});
    if (with_state) {
      state = std::make_shared<ShellState>();
      state->sidecar.paths = stand_in.paths();
      state->sidecar.wizard_secret = std::string(64, 'a');
      state->sidecar.quick_unlock_key = std::string(64, 'b');
      state->sidecar.ui_secret = std::make_shared<sidecar::UiSecret>(stand_in.paths().data_dir, std::string(64, 'c'));
      auto road = shell_update_road(*app, state);
      if (!road) ADD_FAILURE() << road.error();
      context = make_shell_context(state).value();
    }
    auto tray = app->create_tray({.id = "tray",
                                  .tooltip = "Vostrel - Starting…",
                                  .icon_png = {},
                                  .menu = {{.id = "status", .text = "Status: Starting…", .enabled = false},
                                           {.id = "wake-toggle", .text = "Wake word: Off"},
                                           {.id = "update-status", .text = "", .enabled = false}},
                                  .on_menu_event = {}});
    EXPECT_TRUE(tray.has_value());
  }

  ~WatchRig() {
    // The sidecar of the case ends with it; the ports are free for the next one.
    if (state) sidecar::stop_sidecar_for_quit(state->sidecar);
  }

  StatusWatch& make_watch() {
    auto tray = app->tray("tray");
    watch.emplace(*app, StatusWatchInputs{
                            .context = context,
                            .product_root = stand_in.root(),
                            .paths = stand_in.paths(),
                            .voice_enabled_file = stand_in.data_dir() / "voice.enabled",
                            .voice_status_file = stand_in.data_dir() / "voice.status.json",
                            .plan = WindowPlan{.gate_script = "", .wizard_init_script = "", .show_wizard = true},
                            .status_item = *tray->item("status"),
                            .update_status_item = *tray->item("update-status"),
                            .wake_toggle_item = *tray->item("wake-toggle"),
                            .tooltip = tooltip,
                            .recheck = [this](const common::Path&) { return check_passes; },
                            .mark = [this]() -> common::IoResult<void> {
                              if (marker_written) return {};
                              return std::unexpected(common::IoError{});
                            },
                            .clock = &clock,
                            .command_clock = command_clock ? command_clock : &common::system_clock(),
                            .update_road = state ? state->update_road : nullptr,
                        });
    return *watch;
  }

  // Starts the watch (the check passes) and lets the windows load their first pages.
  void start() {
    ASSERT_TRUE(make_watch().start());
    backend->pump();
    load_current_pages();
  }

  // What a real web view does after a navigation: the page loads and reports it.
  void load_current_pages() {
    for (const char* label : {"main", "wizard"}) {
      auto window = backend->window(label);
      if (!window || window->destroyed || window->url.empty()) continue;
      auto loaded = window_core::window_loaded_url(*app, label);
      if (loaded && loaded->href == window->url) continue;
      (void)backend->load_page(label, window->url);
    }
  }

  // One pass, the pages it asked for loaded, then the pause.
  StatusPassResult pass() {
    backend->pump();
    auto result = watch->pass();
    backend->pump();
    load_current_pages();
    clock.advance(kStatusPassPause);
    return result;
  }

  std::string item(const std::string& id) const {
    const auto tray = backend->tray("tray");
    for (const auto& entry : tray->items)
      if (entry.id == id) return entry.text;
    return "(no item " + id + ")";
  }
  std::vector<std::string> operations(const std::string& label) const {
    auto window = backend->window(label);
    return window ? window->operations : std::vector<std::string>{};
  }
  long operations_count(const std::string& label, const std::string& op) const {
    const auto all = operations(label);
    return std::count(all.begin(), all.end(), op);
  }
  void set_phase(GatePhase phase) {
    std::lock_guard lock(state->last_phase_mutex);
    state->last_phase = std::move(phase);
  }
};

std::string status_json(const Json& services, const char* update_state = "confirmed") {
  return Json{{"services", services}, {"update", {{"state", update_state}}}}.dump();
}

// ---- the start ------------------------------------------------------------------------------

// The update road learns of every failed runtime check, whether or not the marker was written: a
// new version that awaits its verdict has failed its first launch, and the road, not the watch,
// then ends or restarts the program (the road's own test follows the rollback).
TEST(StatusWatchStart, AFailedCheckEndsTheWatchBeforeAnySidecarOrWindow) {
  struct Case {
    const char* name;
    bool marker_written;
    bool awaiting_update;
    const char* status_text;
    bool restarted;
    bool check_failed_page;
    FailedStart failed;
  };
  const std::vector<Case> cases = {
      {"marker written: restart into setup", true, false, "Status: Checking Vostrel files…", true, false,
       FailedStart::restart_into_setup},
      {"marker not written: the failed-check page", false, false,
       "Status: Vostrel files failed their check; setup could not be opened", false, true,
       FailedStart::check_failed_page},
      {"marker written, a new version awaits its verdict: the road's to act", true, true,
       "Status: Checking Vostrel files…", false, false, FailedStart::road_takes_over},
  };
  for (const auto& c : cases) {
    WatchRig rig;
    rig.check_passes = false;
    rig.marker_written = c.marker_written;
    if (c.awaiting_update) {
      std::filesystem::create_directories(rig.stand_in.data_dir() / "update-staging");
      ASSERT_TRUE(update::write_pending_update(rig.stand_in.data_dir(), "0.0.1", context::kVersionText, 0));
      ASSERT_EQ(rig.state->update_road->count_this_start(), std::nullopt);
    }
    EXPECT_EQ(rig.make_watch().start(), std::unexpected(c.failed)) << c.name;
    rig.backend->pump();
    EXPECT_EQ(rig.item("status"), c.status_text) << c.name;
    EXPECT_EQ(rig.restarts.size(), c.restarted ? 1u : 0u) << c.name;
    EXPECT_TRUE(rig.state->update_road->runtime_check_failed_seen()) << c.name;
    EXPECT_FALSE(rig.state->sidecar.sidecar.first_start_done.load()) << c.name;
    EXPECT_TRUE(rig.stand_in.events("command").empty()) << c.name << ": no runtime command ran";
    auto main = rig.backend->window("main");
    if (c.check_failed_page) {
      ASSERT_TRUE(main.has_value()) << c.name;
      EXPECT_EQ(main->url, "vostr://localhost/check-failed.html");
    } else {
      EXPECT_FALSE(main.has_value()) << c.name;
    }
    EXPECT_FALSE(rig.backend->window("wizard").has_value()) << c.name;
  }
}

TEST(StatusWatchStart, APassedCheckStartsTheSidecarAndBuildsTheWindows) {
  WatchRig rig;
  rig.start();
  EXPECT_EQ(rig.item("status"), "Status: Checking Vostrel files…") << "kept until the first pass";
  EXPECT_TRUE(rig.state->sidecar.sidecar.first_start_done.load());
  ASSERT_TRUE(test::wait_for_file_text(rig.stand_in.journal_path(), [](const std::string& text) {
    return text.find("\"listening\"") != std::string::npos;
  }));
  const auto secrets = rig.stand_in.events("secret");
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]["line"], std::string(64, 'a') + "." + std::string(64, 'b'));
  EXPECT_EQ(rig.backend->window("main")->url, "vostr://localhost/loading.html");
  EXPECT_EQ(rig.backend->window("wizard")->url, "vostr://localhost/wizard.html");
  EXPECT_TRUE(rig.backend->window("mic-indicator").has_value());
}

// ---- the texts ------------------------------------------------------------------------------

TEST(StatusWatchTexts, ScriptedAnswersGiveTheTrayTexts) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", "degraded"}, {"update_state", "applied"}});
  rig.start();

  // Young: an unsettled service reads as starting.
  auto first = rig.pass();
  EXPECT_EQ(rig.item("status"), "Status: Starting…");
  EXPECT_EQ(rig.item("update-status"), "Update health check pending");
  UiServiceHealth* health = &rig.context->ui_health;
  EXPECT_TRUE(health->assistant_ui.load());
  EXPECT_FALSE(health->control_center.load());
  EXPECT_TRUE(health->accounts_ui.load());

  // Two minutes after the first pass, the names.
  while (rig.clock.monotonic_now() - rig.watch->state().passes_started_at < kNoAnswerLimit) (void)rig.pass();
  (void)rig.pass();
  EXPECT_EQ(rig.item("status"), "Status: Degraded: control-center, voice-wake down");

  // The account's lock code has the last word.
  {
    LockCodeScope locked(*rig.state, sidecar::kLockLocked);
    (void)rig.pass();
    EXPECT_EQ(rig.item("status"), "Status: Locked. Sign in to use Vostrel");
  }
  {
    LockCodeScope background(*rig.state, sidecar::kLockBackground);
    (void)rig.pass();
    EXPECT_EQ(rig.item("status"), "Status: Running in the background");
  }
  {
    LockCodeScope unknown(*rig.state, 7);  // not a lock code: read as nothing known
    (void)rig.pass();
    EXPECT_EQ(rig.item("status"), "Status: Degraded: control-center, voice-wake down");
  }

  // The tooltip carries the same text; the wake-word item reads the health of "voice-wake".
  EXPECT_EQ(rig.backend->tray("tray")->tooltip, "Vostrel - Degraded: control-center, voice-wake down");
  EXPECT_EQ(rig.item("wake-toggle"), "Wake word: Off");
  ASSERT_TRUE(common::write_file(rig.stand_in.data_dir() / "voice.enabled", "1\n").has_value());
  (void)rig.pass();
  EXPECT_EQ(rig.item("wake-toggle"), "Wake word: On, not listening");

  // The runtime reports the state of its update record: none yet on a fresh install ("baseline"),
  // then what the record says.
  rig.stand_in.scenario({{"status", "healthy"}});
  (void)rig.pass();
  EXPECT_EQ(rig.item("status"), "Status: Running");
  EXPECT_EQ(rig.item("update-status"), "No update installed yet");
  ASSERT_TRUE(
      common::write_file(rig.stand_in.root().parent_path() / "update-status.json", Json{{"state", "confirmed"}}.dump())
          .has_value());
  (void)rig.pass();
  EXPECT_EQ(rig.item("update-status"), "Update confirmed");
  EXPECT_EQ(rig.item("wake-toggle"), "Wake word: On");
  EXPECT_EQ(rig.backend->tray("tray")->tooltip, "Vostrel - Running");
  EXPECT_TRUE(health->control_center.load());
  // A failure the listener reported a moment ago, by the wall clock of the watch.
  const double now = common::unix_seconds(rig.clock.wall_now());
  ASSERT_TRUE(common::write_file(rig.stand_in.data_dir() / "voice.status.json",
                                 Json{{"failed", true}, {"heartbeat", now - 3}}.dump())
                  .has_value());
  (void)rig.pass();
  EXPECT_EQ(rig.item("wake-toggle"), "Wake word: On, not listening");
  (void)first;
}

TEST(StatusWatchTexts, AGoodAnswerIsShownThroughTwoFailuresThenStarting) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", {"healthy", "failing", "failing", "failing"}}});
  rig.start();
  std::vector<std::string> texts;
  std::vector<bool> assistant_healthy;
  for (int i = 0; i < 4; ++i) {
    (void)rig.pass();
    texts.push_back(rig.item("status"));
    assistant_healthy.push_back(rig.context->ui_health.assistant_ui.load());
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Status: Running", "Status: Running", "Status: Running", "Status: Starting…"}));
  EXPECT_EQ(assistant_healthy, (std::vector<bool>{true, true, true, false}));
  // What the last update came to does not change while the runtime does not answer.
  EXPECT_EQ(rig.item("update-status"), "No update installed yet");
  const auto commands = rig.stand_in.supervisor_commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "status --json"), 4);
}

// The "status" commands the stand-in has run so far.
std::vector<Json> status_runs(const WatchRig& rig) {
  std::vector<Json> out;
  for (auto& entry : rig.stand_in.events("command"))
    if (entry["argv"].dump().find("\"status\"") != std::string::npos) out.push_back(entry);
  return out;
}

// Moves a stopped clock by the status command's limit once the stand-in has journaled its n-th
// "status" command: the limit runs out while that command surely runs.
class LimitRunsOut {
 public:
  LimitRunsOut(const WatchRig& rig, common::FakeClock& clock, std::size_t nth)
      : thread_([&rig, &clock, nth] {
          (void)test::wait_for_file_text(
              rig.stand_in.journal_path(), [&rig, nth](const std::string&) { return status_runs(rig).size() >= nth; },
              60s);
          clock.advance(sidecar::kStatusLimit);  // also when the wait gave up: the pass must end
        }) {}
  ~LimitRunsOut() { thread_.join(); }

 private:
  std::thread thread_;
};

// A clock that reads and sleeps on another one, chosen as the case goes on.
class SwitchedClock : public common::Clock {
 public:
  common::Clock* to = &common::system_clock();
  common::MonoTime monotonic_now() const override { return to->monotonic_now(); }
  common::WallTime wall_now() const override { return to->wall_now(); }
  void sleep_for(std::chrono::nanoseconds d) override { to->sleep_for(d); }
};

TEST(StatusWatchTexts, AHangingStatusCommandIsKilledAtTwentySecondsAndThePassGoesOn) {
  common::FakeClock command_clock(common::WallTime{}, /*auto_advance=*/false);
  WatchRig rig;
  rig.command_clock = &command_clock;
  rig.stand_in.script({{"status --json", {{"hang", true}}}});
  rig.start();
  const auto before = command_clock.monotonic_now();
  {
    LimitRunsOut limit(rig, command_clock, 1);
    (void)rig.pass();
  }
  EXPECT_EQ(command_clock.monotonic_now() - before, sidecar::kStatusLimit);
  // The pass went on with no answer.
  EXPECT_EQ(rig.item("status"), "Status: Starting…");
  EXPECT_EQ(rig.item("update-status"), "Update status unavailable");
  // The command was killed, not left behind.
  const auto runs = status_runs(rig);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(test::wait_for_process_end(runs[0]["pid"].get<pid_t>()));
}

// The application's stop while the status command hangs: the command is killed at once, not at
// its 20 s limit, and the pass ends there without setting a text from the answer that never came.
TEST(StatusWatchTexts, AStopEndsAHangingStatusCommandAndThePass) {
  WatchRig rig;
  rig.stand_in.script({{"status --json", {{"hang", true}}}});
  rig.start();
  rig.backend->pump();
  const std::string status_before = rig.item("status");
  const std::string update_before = rig.item("update-status");
  std::stop_source stop;
  std::thread stopper([&] {
    (void)test::wait_for_file_text(
        rig.stand_in.journal_path(), [&](const std::string&) { return !status_runs(rig).empty(); }, 20s);
    stop.request_stop();  // also when the wait gave up: the pass must end
  });
  const auto began = std::chrono::steady_clock::now();
  (void)rig.watch->pass(stop.get_token());
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  rig.backend->pump();
  const auto runs = status_runs(rig);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_LT(took, 5s) << "the pass waited for the command's limit";
  EXPECT_TRUE(test::wait_for_process_end(runs[0]["pid"].get<pid_t>(), 1s));
  // Nothing is set from an answer that never came (a pass that goes on says "unavailable").
  EXPECT_EQ(rig.item("status"), status_before);
  EXPECT_EQ(rig.item("update-status"), update_before);
  EXPECT_NE(update_before, "Update status unavailable");
}

TEST(StatusWatchTexts, AScriptedSlowAnswerPastTheLimitCountsAsNone) {
  SwitchedClock command_clock;
  common::FakeClock stopped(common::WallTime{}, /*auto_advance=*/false);
  WatchRig rig;
  rig.command_clock = &command_clock;
  rig.stand_in.scenario({{"status", {"healthy", "slow"}}});
  rig.start();
  (void)rig.pass();
  EXPECT_EQ(rig.item("status"), "Status: Running");
  command_clock.to = &stopped;
  {
    LimitRunsOut limit(rig, stopped, 2);
    (void)rig.pass();
  }
  EXPECT_EQ(rig.item("status"), "Status: Running") << "the last good answer, once";
  const auto runs = status_runs(rig);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(test::wait_for_process_end(runs[1]["pid"].get<pid_t>())) << "killed at the limit";
}

// ---- the sidecar ----------------------------------------------------------------------------

TEST(StatusWatchSidecar, AKilledSidecarIsStartedAgainWithinOnePass) {
  WatchRig rig;
  rig.start();
  auto listening = [&rig](std::size_t n) {
    return test::wait_for_file_text(rig.stand_in.journal_path(), [&rig, n](const std::string&) {
      return rig.stand_in.events("listening").size() >= n;
    });
  };
  ASSERT_TRUE(listening(1));
  (void)rig.pass();
  EXPECT_EQ(rig.stand_in.events("secret").size(), 1u) << "a running sidecar is left alone";

  const pid_t first = rig.stand_in.events("listening")[0]["pid"].get<pid_t>();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(test::wait_for_process_end(first));
  (void)rig.pass();
  ASSERT_TRUE(listening(2));
  const auto secrets = rig.stand_in.events("secret");
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[1]["line"], secrets[0]["line"]);
  const auto runs = rig.stand_in.events("listening");
  EXPECT_NE(runs[1]["pid"], runs[0]["pid"]);
  EXPECT_EQ(runs[1]["failed"], Json::object()) << "the new sidecar has every port";
}

// ---- the page of main and the wizard --------------------------------------------------------

TEST(StatusWatchPages, NoSetupServiceAnswerBringsRecoveryAtTwoMinutesAndTheWizardOnce) {
  WatchRig rig;
  rig.start();
  const auto started = rig.clock.monotonic_now();
  std::vector<std::pair<std::chrono::seconds, MainPage>> choices;
  for (int i = 0; i < 30; ++i) {
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(rig.clock.monotonic_now() - started);
    choices.emplace_back(at, rig.pass().chosen);
  }
  for (const auto& [at, page] : choices)
    EXPECT_EQ(page, at < 120s ? MainPage::loading : MainPage::recovery) << at.count() << " s";
  EXPECT_EQ(rig.operations_count("main", "navigate vostr://localhost/recovery.html"), 1);
  EXPECT_EQ(rig.backend->window("main")->url, "vostr://localhost/recovery.html");
  // The wizard comes forward on the first recovery pass only.
  EXPECT_EQ(rig.operations_count("wizard", "unminimize"), 1);
}

TEST(StatusWatchPages, WithoutTheShellsContextTheWatchDoesNotStartAndNoSidecarStarts) {
  WatchRig rig(/*with_state=*/false);
  EXPECT_THROW(rig.make_watch(), common::Panic);
  EXPECT_TRUE(rig.stand_in.events("secret").empty());
}

TEST(StatusWatchPages, SetupDoneShowsTheAssistantClosesTheWizardOnceAndLogsTheScreen) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", "healthy"}});
  rig.start();
  rig.set_phase(GatePhase::done());
  EXPECT_TRUE(rig.backend->window("wizard")->visible);

  EXPECT_EQ(rig.pass().chosen, MainPage::assistant);
  EXPECT_EQ(rig.backend->window("main")->url, "http://127.0.0.1:5173/");
  // The page names itself: the main screen is drawn on the next pass.
  rig.backend->set_document_title("main", "Vostrel");
  (void)rig.pass();
  EXPECT_EQ(rig.log.count("main: the main screen is drawn"), 1);
  EXPECT_TRUE(rig.backend->window("wizard")->visible);
  // The pass after that closes the wizard.
  (void)rig.pass();
  EXPECT_FALSE(rig.backend->window("wizard")->visible);
  for (int i = 0; i < 5; ++i) (void)rig.pass();
  EXPECT_EQ(rig.log.count("wizard: hidden, setup finished and the main screen drawn"), 1);
  EXPECT_EQ(rig.log.count("main: the main screen is drawn"), 1);
  EXPECT_TRUE(rig.context->flags.wizard_hidden_after_setup.load());
  EXPECT_EQ(rig.operations_count("main", "navigate http://127.0.0.1:5173/"), 1);

  // A newer load empties the title: no longer drawn, logged once.
  rig.backend->report_page_load("main", "http://127.0.0.1:5173/next", PageLoadPhase::started);
  (void)rig.pass();
  (void)rig.pass();
  EXPECT_EQ(rig.log.count("main: the main screen is not drawn any more"), 1);
}

// The wizard rule's outcomes once setup is done and the main screen drawn.
struct WizardCase {
  const char* name;
  std::function<void(WatchRig&)> arrange;
  const char* line;
  bool wizard_visible_after;
};

class WizardDecision : public testing::TestWithParam<WizardCase> {};

TEST_P(WizardDecision, IsLoggedOnceAndActedOn) {
  const WizardCase& c = GetParam();
  WatchRig rig;
  rig.stand_in.scenario({{"status", "healthy"}});
  rig.start();
  rig.set_phase(GatePhase::done());
  (void)rig.pass();
  rig.backend->set_document_title("main", "Vostrel");
  (void)rig.pass();
  c.arrange(rig);
  for (int i = 0; i < 4; ++i) (void)rig.pass();
  EXPECT_EQ(rig.log.count(c.line), 1);
  int decisions = 0;
  for (const auto& line : rig.log.lines())
    decisions += line.starts_with("wizard: left") || line.starts_with("wizard: hidden") ||
                 line.starts_with("wizard: setup finished") || line.starts_with("wizard: not hidden");
  EXPECT_EQ(decisions, 1);
  EXPECT_EQ(rig.backend->window("wizard")->visible, c.wizard_visible_after);
  EXPECT_TRUE(rig.context->flags.wizard_hidden_after_setup.load());
}

INSTANTIATE_TEST_SUITE_P(
    StatusWatchPages, WizardDecision,
    testing::Values(WizardCase{"customer", [](WatchRig& r) { r.context->flags.wizard_opened_by_customer = true; },
                               "wizard: left open, the customer opened it", true},
                    WizardCase{"product_page",
                               [](WatchRig& r) {
                                 window_core::window_registry(*r.app)->note_page_load(
                                     "wizard", "http://127.0.0.1:5174/", PageLoadPhase::started);
                               },
                               "wizard: left open, it shows a product page", true},
                    WizardCase{"minimized",
                               [](WatchRig& r) {
                                 r.backend->minimize("wizard");
                                 (void)r.app->window("wizard")->hide();
                               },
                               "wizard: hidden, setup finished and the main screen drawn", false},
                    WizardCase{"not_on_screen", [](WatchRig& r) { (void)r.app->window("wizard")->hide(); },
                               "wizard: setup finished, its window was not on screen", false}),
    [](const testing::TestParamInfo<WizardCase>& info) { return std::string(info.param.name); });

// The status watch and the routing share one pair of wizard flags: a lock after the wizard was put
// away brings it back, says so once, and the next finished setup puts it away again.
TEST(StatusWatchPages, ALockAfterTheWizardClosedBringsItBackAndTheNextSetupClosesItAgain) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", "healthy"}});
  rig.start();
  const auto finish_setup = [&rig] {
    rig.set_phase(GatePhase::done());
    for (int i = 0; i < 4; ++i) {
      (void)rig.pass();
      rig.backend->set_document_title("main", "Vostrel");
    }
  };
  finish_setup();
  EXPECT_FALSE(rig.backend->window("wizard")->visible);
  EXPECT_EQ(rig.log.count("wizard: hidden, setup finished and the main screen drawn"), 1);

  // The account locks: the watch's locked arrangement goes through the routing, which brings the
  // wizard back and clears the decision the watch took.
  rig.set_phase(GatePhase::phase_text("locked"));
  (void)rig.pass();
  EXPECT_TRUE(rig.backend->window("wizard")->visible);
  EXPECT_EQ(rig.log.count("wizard: locked after setup finished; Setup closes itself again after the next setup"), 1);
  EXPECT_FALSE(rig.context->flags.wizard_hidden_after_setup.load());

  finish_setup();
  EXPECT_FALSE(rig.backend->window("wizard")->visible);
  EXPECT_EQ(rig.log.count("wizard: hidden, setup finished and the main screen drawn"), 2);
}

// The customer brings the hidden wizard back through the routing: the watch leaves it open after
// the setup finishes.
TEST(StatusWatchPages, AWizardTheCustomerBroughtBackStaysOpenAfterSetup) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", "healthy"}});
  rig.start();
  ASSERT_TRUE(rig.app->window("wizard")->hide());
  show_window_user_request(*rig.context, *rig.app, "wizard");
  EXPECT_TRUE(rig.backend->window("wizard")->visible);
  rig.set_phase(GatePhase::done());
  for (int i = 0; i < 4; ++i) {
    (void)rig.pass();
    rig.backend->set_document_title("main", "Vostrel");
  }
  EXPECT_TRUE(rig.backend->window("wizard")->visible);
  EXPECT_EQ(rig.log.count("wizard: left open, the customer opened it"), 1);
  EXPECT_EQ(rig.log.count("wizard: hidden, setup finished and the main screen drawn"), 0);
}

TEST(StatusWatchPages, TheAssistantWaitsForTheGatewayOnlyUntilItIsShown) {
  const Json healthy_ui = {{"healthy", true}};
  const Json services_gateway_down = {{"assistant-ui", healthy_ui},
                                      {"control-center", healthy_ui},
                                      {"accounts-ui", healthy_ui},
                                      {"ui-gateway", {{"healthy", false}}}};
  const Json services_all = {{"assistant-ui", healthy_ui},
                             {"control-center", healthy_ui},
                             {"accounts-ui", healthy_ui},
                             {"ui-gateway", healthy_ui}};
  WatchRig rig;
  rig.stand_in.script({{"status --json", {{"stdout", status_json(services_gateway_down)}}}});
  rig.start();
  rig.set_phase(GatePhase::done());
  EXPECT_EQ(rig.pass().chosen, MainPage::loading);
  rig.stand_in.script({{"status --json", {{"stdout", status_json(services_all)}}}});
  EXPECT_EQ(rig.pass().chosen, MainPage::assistant);
  rig.stand_in.script({{"status --json", {{"stdout", status_json(services_gateway_down)}}}});
  EXPECT_EQ(rig.pass().chosen, MainPage::assistant) << "once shown, a gateway report does not move it";
  EXPECT_EQ(rig.backend->window("main")->url, "http://127.0.0.1:5173/");
}

TEST(StatusWatchPages, ATakenPortShowsItsPageAfterTwoMinutesOfPasses) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", "failing"}});
  rig.start();
  rig.set_phase(GatePhase::done());
  // What the UI-secret worker's rounds report.
  auto taken = rig.context->gate_status;
  taken->port_taken_flag = true;
  const auto taken_at = rig.clock.monotonic_now();
  for (int i = 0; i < 5; ++i) (void)rig.pass();
  // One pass with the flag clear starts the two minutes again.
  taken->port_taken_flag = false;
  (void)rig.pass();
  taken->port_taken_flag = true;
  const auto again_at = rig.clock.monotonic_now();
  std::vector<std::pair<std::chrono::seconds, MainPage>> choices;
  for (int i = 0; i < 26; ++i) {
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(rig.clock.monotonic_now() - again_at);
    choices.emplace_back(at, rig.pass().chosen);
  }
  for (const auto& [at, page] : choices)
    EXPECT_EQ(page, at < 120s ? MainPage::loading : MainPage::port_taken) << at.count() << " s";
  EXPECT_EQ(rig.item("status"), "Status: Vostrel can't confirm the service on its port");
  EXPECT_EQ(rig.backend->window("main")->url, "vostr://localhost/port-taken.html");
  (void)taken_at;
}

TEST(StatusWatchPages, TheLockedArrangementChangesOnceEachWay) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", "healthy"}});
  rig.start();
  rig.set_phase(GatePhase::done());
  (void)rig.pass();
  const auto main_hides = rig.operations_count("main", "hide");
  const auto main_shows = rig.operations_count("main", "show");
  rig.set_phase(GatePhase::phase_text("locked"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.pass().chosen, MainPage::loading);
  EXPECT_TRUE(rig.watch->state().locked_view);
  EXPECT_EQ(rig.operations_count("main", "hide"), main_hides + 1) << "the windows are locked away once";
  rig.set_phase(GatePhase::done());
  for (int i = 0; i < 3; ++i) (void)rig.pass();
  EXPECT_FALSE(rig.watch->state().locked_view);
  EXPECT_EQ(rig.operations_count("main", "show"), main_shows + 1) << "main comes back once";
  EXPECT_EQ(rig.operations_count("main", "hide"), main_hides + 1);
}

TEST(StatusWatchPages, AMainScreenThatNeverDrawsIsReportedOnceAMinute) {
  WatchRig rig;
  rig.stand_in.scenario({{"status", "healthy"}});
  rig.start();
  rig.set_phase(GatePhase::done());
  for (int i = 0; i < 20; ++i) (void)rig.pass();  // 100 s on the product page, never named
  EXPECT_EQ(rig.log.count("main: on the product page 60 s and the main screen not drawn yet; Setup stays open"), 1);
  EXPECT_EQ(rig.log.count("main: the main screen is drawn"), 0);
  EXPECT_TRUE(rig.backend->window("wizard")->visible) << "Setup stays open";
}

TEST(StatusWatchPages, APageMainLeftByItselfIsPutBackAfterFifteenSeconds) {
  WatchRig rig;
  rig.start();
  (void)rig.pass();
  // A link of the page itself takes main elsewhere.
  ASSERT_TRUE(rig.backend->load_page("main", "vostr://localhost/check-failed.html"));
  const auto loads_before = rig.operations_count("main", "navigate vostr://localhost/loading.html");
  (void)rig.pass();  // 5 s since the last navigation
  (void)rig.pass();  // 10 s
  EXPECT_EQ(rig.operations_count("main", "navigate vostr://localhost/loading.html"), loads_before);
  (void)rig.pass();  // 15 s
  EXPECT_EQ(rig.operations_count("main", "navigate vostr://localhost/loading.html"), loads_before + 1);
}

// ---- the voice failure report ---------------------------------------------------------------

TEST(VoiceFailure, FreshOnlyWithAFailureAndAHeartbeatWithinTenSeconds) {
  test::TempDir dir("vostrel-voice");
  const common::Path file = dir / "voice.status.json";
  const double now = 1'800'000'000.0;
  struct Case {
    const char* text;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {R"({"failed":true,"heartbeat":1800000000})", true},
      {R"({"failed":true,"heartbeat":1799999990})", true},
      {R"({"failed":true,"heartbeat":1800000010.0})", true},
      {R"({"failed":true,"heartbeat":1799999989.9})", false},
      {R"({"failed":true,"heartbeat":1800000010.5})", false},
      {R"({"failed":false,"heartbeat":1800000000})", false},
      {R"({"failed":1,"heartbeat":1800000000})", false},
      {R"({"failed":true,"heartbeat":"1800000000"})", false},
      {R"({"failed":true})", false},
      {R"([true])", false},
      {"not json", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(common::write_file(file, c.text).has_value());
    EXPECT_EQ(voice_failure_is_fresh(file, now), c.fresh) << c.text;
  }
  EXPECT_FALSE(voice_failure_is_fresh(dir / "missing.json", now));
}

}  // namespace
}  // namespace vostrel::shell
