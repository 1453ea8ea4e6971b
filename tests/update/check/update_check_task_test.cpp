// The tray's update check in a headless application with the updater plug-in: the vetting decides
// the item, nothing runs before the sidecar's first start, one check at a time (released after a
// panic too), the texts per outcome, and the staged package whose sha256sum is the held digest.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/crypto.hpp"
#include "common/panic.hpp"
#include "platform/app/headless.hpp"
#include "update/check/update_fixture.hpp"
#include "update/update_check_task.hpp"
#include "update/updater/app_plugin.hpp"

namespace vostrel::update {
namespace {

using common::Json;
using platform::app::App;
using platform::app::AppBuilder;
using platform::app::HeadlessBackend;

// Stands in for the tray's menu item and keeps each text in order plus the last enabled state. A
// check may run on a thread of its own while the test reads, so the mutex guards both fields.
class RecordingItem final : public UpdateCheckItem {
 public:
  void set_text(const std::string& text) override {
    // Called before the lock and before the text is stored, so a hook that throws leaves the mutex
    // free and its text unrecorded.
    if (on_text) on_text(text);
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
  }
  // The value is stored and the lock released before the hook runs. A test woken by the hook
  // therefore reads the new value, and the hook itself may call enabled() without locking the
  // mutex twice.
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
  // Stays empty until set_enabled is first called, which lets a test tell an item that was never
  // touched from one that was disabled.
  std::optional<bool> enabled_;
};

class UpdateCheckTaskTest : public checkfx::UpdateServerTest {
 protected:
  // The application with the updater plug-in for these settings (endpoints and key filled in when
  // not given), and the check's hooks.
  App make_app(Json settings = Json::object(), bool first_start_done = true) {
    // Defaults go in just where a case left the member out, so a case can replace one setting and
    // keep the other valid.
    if (!settings.contains("endpoints")) settings["endpoints"] = Json::array({url("/latest.json")});
    if (!settings.contains("pubkey")) settings["pubkey"] = key_->pubkey_b64();
    backend_ = std::make_shared<HeadlessBackend>();
    AppBuilder builder;
    // The running version is 1.2.3, so the published 1.3.0 counts as newer.
    builder.plugin(updater::updater_app_plugin(updater::updater_builder_new(), settings,
                                               {"vostrel-shell", *common::parse_semver("1.2.3"), {}}));
    auto app = builder.build(backend_);
    EXPECT_TRUE(app) << app.error();
    UpdateCheckHooks hooks;
    hooks.sidecar_first_start_done = [first_start_done] { return first_start_done; };
    hooks.service_holds_update = [] { return false; };
    hooks.network = network();
    // The hooks hold a plain pointer to the fixture's clock, which outlives an App kept in a test
    // body. Moving clock_ also moves the time the check sees.
    hooks.clock = &clock_;
    install_update_check_hooks(*app, std::move(hooks));
    return *app;
  }
  // Puts a signed package of 200,000 bytes and a manifest naming it on the server. The package has
  // to exist before sign_b64 can sign it. Later edits to routes_ reach the server only through
  // another set_routes call.
  void publish(const std::string& version) {
    common::Path package = make_package("pkg-" + version, 200'000);
    routes_["/pkg/" + version] = {{"body_file", package.string()}};
    routes_["/latest.json"] = {{"body", manifest(version, "/pkg/" + version, key_->sign_b64(package)).dump()}};
    server_->set_routes(routes_);
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    // The comparison adds 1 for a path under /pkg/ and 0 otherwise, so manifest requests are not
    // counted.
    for (const auto& r : server_->requests()) n += r["path"].get<std::string>().starts_with("/pkg/");
    return n;
  }
  void run(const App& app, RecordingItem& item) { run_tray_update_check(app, dir_ / "product", app_data_, item); }

  common::FakeClock clock_;
  std::shared_ptr<HeadlessBackend> backend_;
  Json routes_ = Json::object();
};

TEST_F(UpdateCheckTaskTest, VettingDecidesTheItem) {
  struct Case {
    const char* name;
    Json settings;
    bool available;
  };
  // Each refused case spoils one setting and leaves the rest to make_app, so the refusal can be
  // put down to that setting.
  const Case cases[] = {
      {"vetted settings", Json::object(), true},
      {"private host", {{"endpoints", {"https://updates.corp/latest.json"}}}, false},
      {"certificate checks off", {{"dangerousAcceptInvalidCerts", true}}, false},
      {"refused key id", {{"pubkey", checkfx::b64("untrusted comment: minisign public key 8A5C1E0F93D27B46\nRWQ=\n")}}, false},
  };
  for (const auto& c : cases) {
    App app = make_app(c.settings);
    auto [text, enabled] = update_check_item_text(app);
    EXPECT_EQ(text, c.available ? "Check for updates…" : "Updates not available in this version") << c.name;
    EXPECT_EQ(enabled, c.available) << c.name;
    // The vetted case stops here without running a check. The refused ones do run, so the empty
    // request list at the end shows that they were turned away before any network use.
    if (c.available) continue;
    RecordingItem item;
    run(app, item);
    EXPECT_EQ(item.texts(), std::vector<std::string>{"Updates not available in this version"}) << c.name;
    EXPECT_EQ(item.enabled(), false) << c.name;
    EXPECT_FALSE(self_update_state(app)->last_update_check()) << c.name;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheckTaskTest, NothingBeforeTheSidecarsFirstStart) {
  publish("1.3.0");
  App app = make_app(Json::object(), false);
  RecordingItem item;
  run(app, item);
  // Without the shell's hooks at all, the same.
  auto bare = std::make_shared<HeadlessBackend>();
  AppBuilder builder;
  auto other = builder.build(bare);
  ASSERT_TRUE(other);
  run(*other, item);
  // Both runs shared this item, so one look covers the application whose hook answers false and
  // the one without hooks.
  EXPECT_TRUE(item.texts().empty());
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(self_update_state(app)->last_update_check());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheckTaskTest, TextsFollowTheOutcomes) {
  publish("1.3.0");
  App app = make_app();
  auto state = self_update_state(app);

  // The tray's own request: a thread of its own, waited for through the item.
  auto item = std::make_shared<RecordingItem>();
  std::promise<void> finished;
  // The promise can be set once only, so a second set_enabled call in the same check would throw
  // here. The expectations after the wait also count on the check having stored its time and
  // released itself before it enables the item.
  item->on_enabled = [&](bool) { finished.set_value(); };
  update_check_task(app, dir_ / "product", app_data_, item);
  finished.get_future().wait();
  EXPECT_EQ(item->texts(), (std::vector<std::string>{"Checking for updates…", "Update ready"}));
  EXPECT_EQ(item->enabled(), true);
  EXPECT_EQ(state->last_update_check(), clock_.wall_now());
  EXPECT_FALSE(state->check_running());

  // Taking the record empties the store. It is put back below because the first steps of the table
  // expect 1.3.0 to be waiting.
  auto record = state->ready.take();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->update.version, "1.3.0");
  std::string summed = checkfx::command_output("sha256sum '" + record->package_path.string() + "'");
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(summed.substr(0, 64), common::to_hex_lower(record->package_sha256));
  state->ready.store(std::move(*record));
  EXPECT_EQ(ready_update_version(app), "1.3.0");

  struct Step {
    const char* name;
    Json latest;        // the route of /latest.json
    bool take_waiting;  // the install took the waiting update first
    const char* text;
    const char* waiting_after;
  };
  // The steps share one state and depend on their order. The first three keep 1.3.0 waiting, the
  // fourth takes it away, and the fifth therefore starts and ends with nothing waiting.
  const Step steps[] = {
      {"the same version again", routes_["/latest.json"], false, "Update ready", "1.3.0"},
      {"a failed check keeps the waiting update", {{"status", 500}}, false, "Update check failed", "1.3.0"},
      {"nothing newer while an update waits", {{"status", 204}}, false, "Update ready", "1.3.0"},
      {"nothing newer, nothing waits", {{"status", 204}}, true, "No update available", nullptr},
      {"per-target form without a top-level url",
       {{"body", Json{{"version", "1.4.0"},
                      {"platforms", {{"linux-x86_64", {{"url", url("/pkg/1.3.0")}, {"signature", "x"}}}}}}.dump()}},
       false, "Update check failed", nullptr},
  };
  for (const auto& s : steps) {
    if (s.take_waiting) (void)state->ready.take();
    routes_["/latest.json"] = s.latest;
    server_->set_routes(routes_);
    // With the clock moved on, the time compared below can match only if this very step stored it,
    // the failed checks included.
    clock_.advance(std::chrono::minutes(5));
    RecordingItem step_item;
    run(app, step_item);
    EXPECT_EQ(step_item.texts(), (std::vector<std::string>{"Checking for updates…", s.text})) << s.name;
    EXPECT_EQ(step_item.enabled(), true) << s.name;
    EXPECT_EQ(state->ready.version(), s.waiting_after ? std::optional<std::string>(s.waiting_after) : std::nullopt)
        << s.name;
    EXPECT_EQ(state->last_update_check(), clock_.wall_now()) << s.name;
  }
  EXPECT_EQ(package_requests(), 1u) << "only the first check downloaded";
}

TEST_F(UpdateCheckTaskTest, OneCheckAtATimeReleasedOnEveryPath) {
  publish("1.3.0");
  routes_["/pkg/1.3.0"]["stall_after"] = 1000;
  server_->set_routes(routes_);
  App app = make_app();

  RecordingItem first;
  RecordingItem second;
  // The first check hangs on the worker thread after 1,000 bytes of the package. The clock does
  // not move until the second check has been tried, so the first cannot time out too early. The 16
  // s moves then end it.
  checkfx::run_while_advancing(
      clock_, std::chrono::seconds(16),
      [&] {
        // A failed ASSERT leaves just this lambda. The clock still moves afterwards, so the worker
        // can finish and be joined.
        ASSERT_TRUE(server_->wait_for_stall("/pkg/1.3.0"));
        run(app, second);  // dropped at once: no text, no wait
        EXPECT_TRUE(second.texts().empty());
        EXPECT_TRUE(self_update_state(app)->check_running());
      },
      [&] { run(app, first); });
  EXPECT_EQ(first.texts(), (std::vector<std::string>{"Checking for updates…", "Update check failed"}));
  EXPECT_FALSE(self_update_state(app)->check_running());

  // A panic inside a check still releases it.
  RecordingItem panicking;
  // Panics at the first text, when the check is already under way, and not at the later ones.
  panicking.on_text = [](const std::string& text) {
    if (text == "Checking for updates…") common::panic("the tray went away");
  };
  EXPECT_THROW(run(app, panicking), common::Panic);
  EXPECT_FALSE(self_update_state(app)->check_running());

  // With the stall gone, a full check must succeed, which shows that neither the timeout nor the
  // panic left anything behind that blocks the next one.
  routes_["/pkg/1.3.0"].erase("stall_after");
  server_->set_routes(routes_);
  RecordingItem after;
  run(app, after);
  EXPECT_EQ(after.texts(), (std::vector<std::string>{"Checking for updates…", "Update ready"}));
}

TEST_F(UpdateCheckTaskTest, TheTrayItemOnTheLoopThread) {
  routes_["/latest.json"] = {{"status", 204}};
  server_->set_routes(routes_);
  App app = make_app();
  app.start({});
  auto [text, enabled] = update_check_item_text(app);
  auto tray = app.create_tray({.id = "tray",
                               .tooltip = "Vostrel",
                               .icon_png = std::string("\x89PNG", 4),
                               .menu = {{.id = "update-check", .text = text, .enabled = enabled}},
                               .on_menu_event = {}});
  ASSERT_TRUE(tray) << tray.error();
  auto item = menu_update_check_item(app, *tray->item("update-check"));
  // Runs on the test's own thread, and the backend's record is read right after it. The item's
  // changes must therefore have been applied by the time the call returns.
  run_tray_update_check(app, dir_ / "product", app_data_, *item);
  auto record = backend_->tray("tray");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->items[0].text, "No update available");
  EXPECT_TRUE(record->items[0].enabled);
}

}  // namespace
}  // namespace vostrel::update
