// The update road: a road is made only with all its steps; its check with the updater plug-in's
// settings (the vetting decides the item, nothing runs before the sidecar's first start, one check
// at a time, released after a panic too, the texts per outcome, the staged package whose sha256sum
// is the held digest, the phases it passes); the quit's give-back; and the runtime check's failure
// handed to a new version that awaits its verdict.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/crypto.hpp"
#include "common/panic.hpp"
#include "platform/app/headless.hpp"
#include "support/unwritable_folder.hpp"
#include "update/check/update_fixture.hpp"
#include "update/update_install.hpp"
#include "update/update_road.hpp"
#include "update/update_status.hpp"
#include "update_app/app_plugin.hpp"
#include "update_app/menu_item.hpp"

namespace vostrel::update {
namespace {

using common::Json;
using platform::app::App;
using platform::app::AppBuilder;
using platform::app::HeadlessBackend;

class RecordingItem final : public UpdateCheckItem {
 public:
  void set_text(const std::string& text) override {
    if (on_text) on_text(text);
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
  }
  void set_enabled(bool enabled) override {
    {
      std::lock_guard lock(mutex_);
      enabled_ = enabled;
    }
    if (on_enabled) on_enabled(enabled);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::optional<bool> enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  std::function<void(const std::string&)> on_text;
  std::function<void(bool)> on_enabled;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::optional<bool> enabled_;
};

class UpdateRoadCheck : public checkfx::UpdateServerTest {
 protected:
  // The application with the updater plug-in for these settings (endpoints and key filled in when
  // not given), and the check's hooks.
  App make_app(Json settings = Json::object(), bool first_start_done = true) {
    if (!settings.contains("endpoints")) settings["endpoints"] = Json::array({url("/latest.json")});
    if (!settings.contains("pubkey")) settings["pubkey"] = key_->pubkey_b64();
    backend_ = std::make_shared<HeadlessBackend>();
    AppBuilder builder;
    builder.plugin(update_app::updater_app_plugin(updater::updater_builder_new(), settings,
                                                  {"vostrel-shell", *common::parse_semver("1.2.3"), {}}));
    auto app = builder.build(backend_);
    EXPECT_TRUE(app) << app.error();
    road_ = make_road(update_app::updater_host(*app));
    ShellReach reach = shell_reach();
    reach.sidecar_first_start_done = [first_start_done] { return first_start_done; };
    EXPECT_TRUE(road_->attach_shell(std::move(reach)));
    return *app;
  }
  // A road with every step; nothing of it starts or ends a program here.
  std::shared_ptr<UpdateRoad> make_road(std::shared_ptr<const updater::UpdaterHost> host,
                                        common::Clock* clock = nullptr) {
    RoadSteps steps;
    steps.log = [this](std::string_view line) { logged_.emplace_back(line); };
    steps.restart = [this] { ++restarts_; };
    steps.exit_application = [this](int code) { exits_.push_back(code); };
    steps.start_detached = [](const std::string&, const std::vector<std::string>&,
                              const std::vector<platform::EnvVar>&) -> common::IoResult<pid_t> {
      return common::io_fail(common::IoErrorKind::Unsupported, "no program is started here");
    };
    steps.program = program_;
    steps.clock = clock ? clock : &clock_;
    steps.network = network();
    auto road = UpdateRoad::make({.app_data = app_data_, .running_version = "1.2.3", .updater = std::move(host)},
                                 std::move(steps));
    EXPECT_TRUE(road) << road.error();
    return *road;
  }
  static ShellReach shell_reach() {
    return ShellReach{
        .sidecar_first_start_done = [] { return true; },
        .service_holds_update = [] { return false; },
        .stop_sidecar = [] {},
        .run_runtime_command = [](const std::vector<std::string>&, std::chrono::seconds,
                                  std::stop_token) -> std::expected<void, platform::RunFailure> { return {}; },
        .gate_state_known = [] { return true; },
    };
  }
  void publish(const std::string& version) {
    common::Path package = make_package("pkg-" + version, 200'000);
    routes_["/pkg/" + version] = {{"body_file", package.string()}};
    routes_["/latest.json"] = {{"body", manifest(version, "/pkg/" + version, key_->sign_b64(package)).dump()}};
    server_->set_routes(routes_);
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r["path"].get<std::string>().starts_with("/pkg/");
    return n;
  }
  void run(const App&, RecordingItem& item) { road_->run_check(item); }
  // The first-launch check on a thread of its own, as the application runs it; `ended` is set once
  // it has returned.
  static std::thread check_on_a_thread(std::shared_ptr<UpdateRoad> road, std::stop_token stop,
                                       std::promise<void>& ended) {
    return std::thread([road = std::move(road), stop, &ended] {
      road->first_launch_check(stop);
      ended.set_value();
    });
  }
  // No verdict was given: the record stays as this start counted it, nothing rolled back or logged.
  void expect_no_verdict(const UpdateRoad& road) const {
    auto record = read_pending_update(app_data_);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tries, 1u);
    EXPECT_EQ(road.phase(), RoadPhase::awaiting_first_launch);
    EXPECT_TRUE(logged_.empty());
    EXPECT_EQ(restarts_, 0);
    EXPECT_TRUE(exits_.empty());
  }

  // The program's own folder as an install lays it down (the marker beside the program), in a
  // folder of its own that a test can make unwritable; the road then runs from it.
  common::Path install_program() {
    const common::Path folder = dir_ / "prefix" / "lib" / "vostrel";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(common::write_file(folder / "vostrel", "the program", 0755));
    EXPECT_TRUE(common::write_file(folder / "vostrel-program-folder", ""));
    program_ = folder / "vostrel";
    return folder.parent_path();
  }

  common::FakeClock clock_;
  common::Path program_ = dir_ / "program" / "vostrel";
  std::shared_ptr<UpdateRoad> road_;
  std::vector<std::string> logged_;
  int restarts_ = 0;
  std::vector<int> exits_;
  std::shared_ptr<HeadlessBackend> backend_;
  Json routes_ = Json::object();
};

TEST_F(UpdateRoadCheck, VettingDecidesTheItem) {
  struct Case {
    const char* name;
    Json settings;
    bool available;
  };
  const Case cases[] = {
      {"vetted settings", Json::object(), true},
      {"private host", {{"endpoints", {"https://updates.corp/latest.json"}}}, false},
      {"certificate checks off", {{"dangerousAcceptInvalidCerts", true}}, false},
      {"refused key id",
       {{"pubkey", checkfx::b64("untrusted comment: minisign public key 8A5C1E0F93D27B46\nRWQ=\n")}},
       false},
  };
  for (const auto& c : cases) {
    App app = make_app(c.settings);
    auto [text, enabled] = road_->check_item_text();
    EXPECT_EQ(text, c.available ? "Check for updates…" : "Updates not available in this version") << c.name;
    EXPECT_EQ(enabled, c.available) << c.name;
    if (c.available) continue;
    RecordingItem item;
    run(app, item);
    EXPECT_EQ(item.texts(), std::vector<std::string>{"Updates not available in this version"}) << c.name;
    EXPECT_EQ(item.enabled(), false) << c.name;
    EXPECT_FALSE(road_->last_check()) << c.name;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateRoadCheck, NothingBeforeTheSidecarsFirstStart) {
  publish("1.3.0");
  App app = make_app(Json::object(), false);
  RecordingItem item;
  run(app, item);
  // A road not yet attached to the shell (the start, before the shell's state), the same.
  auto detached = make_road(update_app::updater_host(app));
  detached->run_check(item);
  EXPECT_TRUE(item.texts().empty());
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(road_->last_check());
  EXPECT_FALSE(detached->last_check());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateRoadCheck, TextsFollowTheOutcomes) {
  publish("1.3.0");
  App app = make_app();
  UpdateRoad* state = road_.get();
  EXPECT_EQ(state->phase(), RoadPhase::idle);

  // The tray's own request: a thread of its own, waited for through the item; the road is in its
  // phase "checking" while it runs.
  auto item = std::make_shared<RecordingItem>();
  std::promise<void> finished;
  std::optional<RoadPhase> while_checking;
  item->on_text = [&](const std::string& text) {
    if (text == "Checking for updates…") while_checking = state->phase();
  };
  item->on_enabled = [&](bool) { finished.set_value(); };
  road_->start_check(item);
  finished.get_future().wait();
  EXPECT_EQ(while_checking, RoadPhase::checking);
  EXPECT_EQ(state->phase(), RoadPhase::ready);
  EXPECT_EQ(item->texts(), (std::vector<std::string>{"Checking for updates…", "Update ready"}));
  EXPECT_EQ(item->enabled(), true);
  EXPECT_EQ(state->last_check(), clock_.wall_now());
  EXPECT_FALSE(state->check_running());

  auto record = state->ready().take();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->update.version, "1.3.0");
  std::string summed = checkfx::command_output("sha256sum '" + record->package_path.string() + "'");
  EXPECT_EQ(summed.substr(0, 64), common::to_hex_lower(record->package_sha256));
  state->ready().store(std::move(*record));
  EXPECT_EQ(state->ready_version(), "1.3.0");

  struct Step {
    const char* name;
    Json latest;        // the route of /latest.json
    bool take_waiting;  // the install took the waiting update first
    const char* text;
    const char* waiting_after;
  };
  const Step steps[] = {
      {"the same version again", routes_["/latest.json"], false, "Update ready", "1.3.0"},
      {"a failed check keeps the waiting update", {{"status", 500}}, false, "Update check failed", "1.3.0"},
      {"nothing newer while an update waits", {{"status", 204}}, false, "Update ready", "1.3.0"},
      {"nothing newer, nothing waits", {{"status", 204}}, true, "No update available", nullptr},
      {"per-target form without a top-level url",
       {{"body",
         Json{{"version", "1.4.0"}, {"platforms", {{"linux-x86_64", {{"url", url("/pkg/1.3.0")}, {"signature", "x"}}}}}}
             .dump()}},
       false,
       "Update check failed",
       nullptr},
  };
  for (const auto& s : steps) {
    if (s.take_waiting) (void)state->ready().take();
    routes_["/latest.json"] = s.latest;
    server_->set_routes(routes_);
    clock_.advance(std::chrono::minutes(5));
    RecordingItem step_item;
    run(app, step_item);
    EXPECT_EQ(step_item.texts(), (std::vector<std::string>{"Checking for updates…", s.text})) << s.name;
    EXPECT_EQ(step_item.enabled(), true) << s.name;
    EXPECT_EQ(state->ready_version(), s.waiting_after ? std::optional<std::string>(s.waiting_after) : std::nullopt)
        << s.name;
    EXPECT_EQ(state->phase(), s.waiting_after ? RoadPhase::ready : RoadPhase::idle) << s.name;
    EXPECT_EQ(state->last_check(), clock_.wall_now()) << s.name;
  }
  EXPECT_EQ(package_requests(), 1u) << "only the first check downloaded";
}

// A program folder this user cannot replace: a check fetches nothing, lets go of what waited and
// says which folder needs write access, in the item and once in the event log; an install asked
// for meanwhile does not happen; the next start (the installed version started again, with the
// record the installer left) fetches and installs nothing either; once the folder can be replaced
// again, the next check updates as before.
TEST_F(UpdateRoadCheck, AProgramFolderThisUserCannotReplaceIsNeverFetchedOfferedOrTriedAgain) {
  const common::Path lib = install_program();
  const std::string sentence = "Updates need write access to " + lib.string();
  publish("1.3.0");
  App app = make_app();
  // Replaceable: the check stages the update as ever.
  RecordingItem first;
  run(app, first);
  EXPECT_EQ(first.texts(), (std::vector<std::string>{"Checking for updates…", "Update ready"}));
  ASSERT_EQ(road_->ready_version(), "1.3.0");
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_TRUE(logged_.empty());

  auto unwritable = std::make_unique<test::UnwritableFolder>(lib);
  if (!unwritable->refused().empty()) GTEST_SKIP() << "no unwritable folder here: " << unwritable->refused();

  // The waiting update is approved meanwhile: the install does not happen, and says why.
  road_->install_ready();
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_TRUE(logged_[0].starts_with("update: " + sentence + " (")) << logged_[0];
  EXPECT_EQ(logged_[1], kInstallDidNotHappen);
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(std::filesystem::exists(kept_copy_path(app_data_, "1.2.3")));
  EXPECT_FALSE(std::filesystem::exists(pending_update_path(app_data_)));

  // The next start, as after an installer that could not replace the folder: its record is there.
  ASSERT_TRUE(write_pending_update(app_data_, "1.2.3", "1.3.0", 0));
  logged_.clear();
  const std::size_t requests_before = server_->requests().size();
  app = make_app();
  EXPECT_FALSE(road_->count_this_start());
  road_->first_launch_check();
  EXPECT_FALSE(std::filesystem::exists(pending_update_path(app_data_)));
  for (int round = 0; round < 3; ++round) {
    clock_.advance(std::chrono::hours(7));
    RecordingItem item;
    run(app, item);
    EXPECT_EQ(item.texts(), std::vector<std::string>{sentence}) << round;
    EXPECT_EQ(item.enabled(), true) << "a check can be asked for again";
    EXPECT_EQ(road_->last_check(), clock_.wall_now());
    EXPECT_EQ(road_->phase(), RoadPhase::idle);
    EXPECT_FALSE(road_->ready_version());
    EXPECT_EQ(road_->write_access_needed(), sentence);
    EXPECT_EQ(road_->idle_check_text(), sentence);
  }
  EXPECT_EQ(server_->requests().size(), requests_before) << "nothing was fetched, not even the manifest";
  ASSERT_EQ(logged_.size(), 1u) << "the sentence once";
  EXPECT_TRUE(logged_[0].starts_with("update: " + sentence + " (")) << logged_[0];
  road_->install_ready();
  EXPECT_EQ(restarts_, 1) << "nothing waits, so nothing is installed";

  // Replaceable again: the next check fetches, stages and offers it.
  unwritable.reset();
  RecordingItem again;
  run(app, again);
  EXPECT_EQ(again.texts(), (std::vector<std::string>{"Checking for updates…", "Update ready"}));
  EXPECT_EQ(road_->ready_version(), "1.3.0");
  EXPECT_FALSE(road_->write_access_needed());
  EXPECT_EQ(road_->idle_check_text(), "Check for updates…");
  EXPECT_EQ(package_requests(), 2u);
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(UpdateRoadCheck, OneCheckAtATimeReleasedOnEveryPath) {
  publish("1.3.0");
  routes_["/pkg/1.3.0"]["stall_after"] = 1000;
  server_->set_routes(routes_);
  App app = make_app();

  RecordingItem first;
  RecordingItem second;
  checkfx::run_while_advancing(
      clock_, std::chrono::seconds(16),
      [&] {
        ASSERT_TRUE(server_->wait_for_stall("/pkg/1.3.0"));
        run(app, second);  // dropped at once: no text, no wait
        EXPECT_TRUE(second.texts().empty());
        EXPECT_TRUE(road_->check_running());
      },
      [&] { run(app, first); });
  EXPECT_EQ(first.texts(), (std::vector<std::string>{"Checking for updates…", "Update check failed"}));
  EXPECT_FALSE(road_->check_running());

  // A panic inside a check still releases it.
  RecordingItem panicking;
  panicking.on_text = [](const std::string& text) {
    if (text == "Checking for updates…") common::panic("the tray went away");
  };
  EXPECT_THROW(run(app, panicking), common::Panic);
  EXPECT_FALSE(road_->check_running());

  routes_["/pkg/1.3.0"].erase("stall_after");
  server_->set_routes(routes_);
  RecordingItem after;
  run(app, after);
  EXPECT_EQ(after.texts(), (std::vector<std::string>{"Checking for updates…", "Update ready"}));
}

TEST_F(UpdateRoadCheck, TheTrayItemOnTheLoopThread) {
  routes_["/latest.json"] = {{"status", 204}};
  server_->set_routes(routes_);
  App app = make_app();
  app.start({});
  auto [text, enabled] = road_->check_item_text();
  auto tray = app.create_tray({.id = "tray",
                               .tooltip = "Vostrel",
                               .icon_png = std::string("\x89PNG", 4),
                               .menu = {{.id = "update-check", .text = text, .enabled = enabled}},
                               .on_menu_event = {}});
  ASSERT_TRUE(tray) << tray.error();
  auto item = update_app::menu_update_check_item(app, *tray->item("update-check"));
  road_->run_check(*item);
  auto record = backend_->tray("tray");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->items[0].text, "No update available");
  EXPECT_TRUE(record->items[0].enabled);
}

TEST_F(UpdateRoadCheck, ARoadIsMadeOnlyWithEveryStep) {
  RoadSteps none;
  auto made = UpdateRoad::make({.app_data = app_data_, .running_version = "1.2.3"}, none);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "the update road lacks its step log");
  auto road = make_road(nullptr);
  ShellReach partial = shell_reach();
  partial.gate_state_known = nullptr;
  auto attached = road->attach_shell(partial);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), "the update road lacks the shell's gate_state_known");
  ASSERT_TRUE(road->attach_shell(shell_reach()));
  EXPECT_FALSE(road->attach_shell(shell_reach())) << "attached once";
  // Without updater settings the item says so and nothing is checked.
  EXPECT_EQ(road->check_item_text(), (std::pair<std::string, bool>{"Updates not available in this version", false}));
}

// The quit gives one counted start back, once per process and only while the gate state is known;
// never below 0 and never from the exhausted count.
TEST_F(UpdateRoadCheck, TheQuitGivesOneStartBackOncePerProcess) {
  std::filesystem::create_directories(app_data_ / "update-staging");
  const auto tries = [&] {
    auto record = read_pending_update(app_data_);
    return record ? record->tries : 12345u;
  };
  ASSERT_TRUE(write_pending_update(app_data_, "1.2.0", "1.2.3", 3));
  auto road = make_road(nullptr);
  road->settle_at_quit(false);
  EXPECT_EQ(tries(), 3u) << "unknown gate state: nothing, and the once-flag stays free";
  road->settle_at_quit(true);
  EXPECT_EQ(tries(), 2u);
  road->settle_at_quit(true);
  EXPECT_EQ(tries(), 2u) << "a second quit call gives nothing back";
  for (std::uint32_t edge : {0u, kTriesExhausted}) {
    ASSERT_TRUE(write_pending_update(app_data_, "1.2.0", "1.2.3", edge));
    make_road(nullptr)->settle_at_quit(true);
    EXPECT_EQ(tries(), edge);
  }
}

// The start counts itself into the record of the new version and the road awaits its verdict; a
// runtime check that fails then is the road's to act on: it answers that it takes the failure
// over, and its first-launch check rolls back without asking the runtime. Without kept copy the
// new version runs on and, as the runtime check left its marker, the program restarts into setup.
TEST_F(UpdateRoadCheck, ARuntimeCheckThatFailsFailsTheNewVersionsFirstLaunch) {
  std::filesystem::create_directories(app_data_ / "update-staging");
  ASSERT_TRUE(write_pending_update(app_data_, "1.2.0", "1.2.3", 0));
  auto road = make_road(nullptr);
  std::vector<std::string> commands;
  ShellReach reach = shell_reach();
  reach.sidecar_first_start_done = [] { return false; };
  reach.run_runtime_command = [&](const std::vector<std::string>& args, std::chrono::seconds,
                                  std::stop_token) -> std::expected<void, platform::RunFailure> {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    commands.push_back(line);
    return {};
  };
  ASSERT_TRUE(road->attach_shell(reach));
  EXPECT_EQ(road->count_this_start(), std::nullopt) << "the first start of a new version rolls nothing back";
  EXPECT_EQ(road->phase(), RoadPhase::awaiting_first_launch);
  ASSERT_TRUE(road->counted_record());
  EXPECT_EQ(road->counted_record()->tries, 1u);

  EXPECT_EQ(road->runtime_check_failed(true), FailedCheckTaker::road);
  road->first_launch_check();
  EXPECT_TRUE(commands.empty()) << "neither update-health nor --mark-bad: no sidecar was started";
  EXPECT_FALSE(read_pending_update(app_data_));
  EXPECT_TRUE(version_is_bad(read_bad_versions(app_data_), "1.2.3"));
  EXPECT_EQ(logged_.front(), "update: 1.2.3 failed its first-launch check; restoring 1.2.0");
  EXPECT_EQ(restarts_, 1) << "the marker was left: the next start opens setup";
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(road->phase(), RoadPhase::idle);

  // No new version awaiting: the failure is the status watch's alone.
  auto plain = make_road(nullptr);
  ASSERT_TRUE(plain->attach_shell(shell_reach()));
  EXPECT_EQ(plain->count_this_start(), std::nullopt);
  EXPECT_EQ(plain->runtime_check_failed(true), FailedCheckTaker::status_watch);
}

// A quit asked for while the first-launch check waits for the sidecar ends the wait at once and
// the check without a verdict: the record stays as this start counted it, nothing rolls back.
TEST_F(UpdateRoadCheck, AStopEndsTheFirstLaunchCheckWithoutAVerdict) {
  std::filesystem::create_directories(app_data_ / "update-staging");
  ASSERT_TRUE(write_pending_update(app_data_, "1.2.0", "1.2.3", 0));
  common::FakeClock manual(common::WallTime{}, /*auto_advance=*/false);
  auto road = make_road(nullptr, &manual);
  ShellReach reach = shell_reach();
  reach.sidecar_first_start_done = [] { return false; };
  ASSERT_TRUE(road->attach_shell(reach));
  EXPECT_FALSE(road->count_this_start());
  std::stop_source stop;
  std::promise<void> ended;
  std::thread check = check_on_a_thread(road, stop.get_token(), ended);
  manual.wait_for_sleepers(1);
  const auto waited_from = manual.monotonic_now();
  stop.request_stop();
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop did not end the wait";
  check.join();
  EXPECT_EQ(manual.monotonic_now(), waited_from);
  expect_no_verdict(*road);
}

// The application ends while the runtime's own health check runs: either the command is stopped
// through the check's own token, or the quit stops the sidecar under it and the check fails, which
// says nothing of the new version. Either way no verdict and no rollback, and the check ends soon.
TEST_F(UpdateRoadCheck, AStopDuringTheHealthCommandGivesNoVerdict) {
  struct Case {
    const char* name;
    bool command_heeds_the_token;  // else it fails once the test lets it go, after the stop
  };
  const Case cases[] = {{"the command is stopped through the check's token", true},
                        {"the command fails after the stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(app_data_ / "update-staging");
    ASSERT_TRUE(write_pending_update(app_data_, "1.2.0", "1.2.3", 0));
    auto road = make_road(nullptr);
    std::promise<void> in_command;
    std::promise<void> release;
    std::atomic<bool> command_saw_the_stop = false;
    ShellReach reach = shell_reach();
    reach.run_runtime_command = [&, let_go = release.get_future().share()](
                                    const std::vector<std::string>&, std::chrono::seconds,
                                    std::stop_token token) -> std::expected<void, platform::RunFailure> {
      in_command.set_value();
      if (!c.command_heeds_the_token) {
        let_go.wait();
        return std::unexpected(platform::RunFailure::failed);
      }
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      (void)woken.wait_for(lock, token, std::chrono::seconds(10), [] { return false; });
      command_saw_the_stop = token.stop_requested();
      return std::unexpected(platform::RunFailure::stopped);
    };
    ASSERT_TRUE(road->attach_shell(reach));
    EXPECT_FALSE(road->count_this_start());
    std::stop_source stop;
    std::promise<void> ended;
    std::thread check = check_on_a_thread(road, stop.get_token(), ended);
    in_command.get_future().wait();
    stop.request_stop();
    if (!c.command_heeds_the_token) release.set_value();
    auto done = ended.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stop did not end the check";
    check.join();
    EXPECT_EQ(command_saw_the_stop.load(), c.command_heeds_the_token);
    expect_no_verdict(*road);
  }
}

}  // namespace
}  // namespace vostrel::update
