// The updater's page commands in a headless application whose loop runs on its own thread, with
// granted test windows, against the TLS test server: check answers and downgrades, argument and
// header errors, the time limit, download events piece by piece, resources per web view, the 404
// text, the request the download sends, the before-exit hook, and calls the grant refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/app/headless.hpp"
#include "support/temp_dir.hpp"
#include "update/check/update_fixture.hpp"
#include "update/installer_launch.hpp"
#include "update_app/app_plugin.hpp"
#include "update_app/commands.hpp"

namespace vostrel::update_app {
namespace {

using namespace update;
using namespace update::updater;

using namespace std::chrono_literals;
using common::Json;
using platform::app::App;
using platform::app::AppBuilder;
using platform::app::HeadlessBackend;

// Bounds the waits on other threads in real time. It is apart from the fake clock that the update
// network runs on, so advancing that clock never uses up this patience.
constexpr auto kPatience = 60s;
// The text before the channel number in a script that delivers a channel message. After it come
// the number, a comma, the JSON message and ");".
constexpr const char* kDispatch = "window.__VOSTREL_IPC__&&window.__VOSTREL_IPC__.dispatch(";

// The two reply shapes a command can give. Tests compare whole replies against these, so an extra
// or missing key fails too.
Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json err(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }
Json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  Json out = Json::array();
  for (const auto& [name, value] : list) out.push_back(Json::array({name, value}));
  return out;
}
// The object a page passes as `onEvent`. A bare number in its place is refused as an invalid
// argument.
Json channel(int id) { return Json{{"__vostrelChannel", id}}; }

// The headless backend that also keeps, per web view, the messages sent on channels, and wakes
// whoever waits for them.
class ChannelBackend : public HeadlessBackend {
 public:
  // Takes a channel message apart. For `dispatch(7,{"event":"Finished"});` the prefix and the two
  // closing characters are cut, which leaves `7,{"event":"Finished"}`; the comma at index 1 then
  // splits channel 7 from the message.
  void eval_script(const std::string& label, const std::string& script) override {
    HeadlessBackend::eval_script(label, script);
    // Scripts of another form go to the base class only and are not counted as messages.
    if (!script.starts_with(kDispatch) || !script.ends_with(");")) return;
    std::string inner =
        script.substr(std::string_view(kDispatch).size(), script.size() - std::string_view(kDispatch).size() - 2);
    // The first comma is the right one to split at: the channel number holds none, while the JSON
    // after it may hold many.
    const std::size_t comma = inner.find(',');
    // Both lists grow under one lock, so entry i of `channels_` is the channel of entry i of
    // `messages_` for the same web view.
    std::lock_guard lock(mutex_);
    messages_[label].push_back(Json::parse(inner.substr(comma + 1)));
    channels_[label].push_back(std::stoul(inner.substr(0, comma)));
    changed_.notify_all();
  }
  // Hands out a copy, so a test can look through it while the loop thread adds more. A web view
  // that got nothing yields an empty list.
  std::vector<Json> messages(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = messages_.find(label);
    return it == messages_.end() ? std::vector<Json>{} : it->second;
  }
  // The channel each message went to.
  std::vector<unsigned long> channels(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(label);
    return it == channels_.end() ? std::vector<unsigned long>{} : it->second;
  }
  // True as soon as at least `n` messages have arrived since the backend was made, false once the
  // patience runs out. Messages are never cleared, so `n` counts those of earlier calls too.
  bool wait_for_messages(const std::string& label, std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return messages_[label].size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Json>> messages_;
  std::map<std::string, std::vector<unsigned long>> channels_;
};

Json started(Json length) { return Json{{"event", "Started"}, {"data", Json{{"contentLength", std::move(length)}}}}; }
Json progress(std::uint64_t length) { return Json{{"event", "Progress"}, {"data", Json{{"chunkLength", length}}}}; }
Json finished() { return Json{{"event", "Finished"}}; }

// Runs the application's loop on `loop_` while the test body makes calls from its own thread.
// Whatever the hooks record is therefore written and read under `mutex_`, and `TearDown` has to
// join the loop before the members it uses go away.
class UpdaterCommandsTest : public checkfx::UpdateServerTest {
 protected:
  void SetUp() override {
    checkfx::UpdateServerTest::SetUp();
    // A fatal assertion in the base set-up returns from that function only. Without this test the
    // set-up would go on without a working server.
    if (HasFatalFailure()) return;
    AppBuilder builder;
    builder.plugin(
        updater_app_plugin(updater_builder_new(), settings(),
                           {"vostrel-shell", *common::parse_semver("1.2.3"), {"/opt/vostrel/vostrel-shell"}}));
    // The grant of this build names no window for these commands; the test grants "granted" and
    // "other", and refuses the rest as the grant does.
    builder.permission_check([](const platform::app::CommandCaller& caller) -> platform::app::PermissionAnswer {
      // A dropped call is not a refused one: `reply` turns an empty reply text into "dropped",
      // while a refusal comes back as an error with its text.
      if (!caller.carries_run_key) return {.verdict = platform::app::CommandVerdict::drop};
      // The default answer lets the call through. Each command the tests send is judged here by
      // its window alone, so a misspelt command in a granted window gets past this and fails later
      // as "not found".
      if (caller.window_label == "granted" || caller.window_label == "other") return {};
      return {.verdict = platform::app::CommandVerdict::refuse,
              .refusal_text = "Command " + caller.command + " not allowed by ACL"};
    });
    auto built = builder.build(backend_);
    ASSERT_TRUE(built) << built.error();
    app_ = *built;
    // The network and the launch environment are handed to the application before the loop thread
    // starts, so they are in place for the first command. The network gets the fake clock, which
    // lets a test make a time limit pass.
    app_->manage(std::make_shared<UpdateNetwork>(network(&clock_)));
    app_->on_release([this] { note("release"); });
    // Installers start and end the process in the test's record only.
    LaunchEnvironment launch;
    // Both folders lie in the test's own directory, so unpacked installers land there and the
    // tests can check their paths by prefix.
    launch.temp_root = dir_ / "tmp";
    launch.program_folder = dir_ / "program";
    std::filesystem::create_directories(launch.temp_root);
    std::filesystem::create_directories(launch.program_folder);
    // Reports success without starting a program. `note` takes `mutex_` itself and lets it go
    // before the guard below takes it again; calling `note` under the guard would lock a
    // non-recursive mutex twice.
    launch.start = [this](const InstallerLaunch& started, const common::Path& folder) -> common::IoResult<void> {
      note("start " + started.program + " in " + folder.string());
      std::lock_guard lock(mutex_);
      launches_.push_back(started);
      return {};
    };
    // Unlike a real end of the process this returns, so the install command runs on and its reply
    // can be checked.
    launch.end_process = [this](int code) { note("end " + std::to_string(code)); };
    app_->manage(std::make_shared<LaunchEnvironment>(std::move(launch)));
    loop_ = std::thread([this] {
      app_->run_return([this](App& app, platform::app::RunEvent& event) {
        // The windows are made on the loop thread once the loop is ready. The promise may be set
        // only once, so other events must leave here early.
        if (!std::holds_alternative<platform::app::Ready>(event)) return;
        // The "wizard" window exists like the others, so its refusals come from the permission
        // check and not from an unknown window.
        for (const char* label : {"granted", "other", "wizard"})
          EXPECT_TRUE(app.create_window({.label = label, .url = platform::app::own_page_url("updates.html")}));
        ready_.set_value();
      });
    });
    // Holds the test body back until all three windows exist; a call sent earlier could name a
    // window that is not there yet.
    ASSERT_EQ(ready_.get_future().wait_for(kPatience), std::future_status::ready);
  }

  void TearDown() override {
    // The loop has to be told to end before the join, or the join would wait forever. `app_` is
    // empty when the build failed, and then no thread was started either.
    if (app_) app_->exit(0);
    if (loop_.joinable()) loop_.join();
  }

  // The "updater" settings the plug-in is registered with.
  virtual Json settings() const { return {{"endpoints", {url("/latest.json")}}, {"pubkey", key_->pubkey_b64()}}; }

  // The reply of one call, waited for while the loop runs on its own thread.
  std::future<std::string> send(const std::string& label, const std::string& command, Json args) {
    // Puts the plug-in's prefix before the name, so "check" goes out as "plugin:updater|check".
    return backend_->invoke(label, "plugin:updater|" + command, std::move(args));
  }
  // Gives the plain strings "no reply" and "dropped" where there is no JSON to parse. Neither
  // equals an object from `ok` or `err`, so a comparison fails with a readable value.
  static Json reply(std::future<std::string> pending) {
    if (pending.wait_for(kPatience) != std::future_status::ready) return Json("no reply");
    std::string text = pending.get();
    return text.empty() ? Json("dropped") : Json::parse(text);
  }
  // Blocks until the reply is there. A test that must act while the command is running uses `send`
  // and takes the reply later.
  Json call(const std::string& label, const std::string& command, Json args) {
    return reply(send(label, command, std::move(args)));
  }

  // Publishes `version` with a signed package of `size` bytes; `route` adds to the package's route.
  void publish(const std::string& version, std::size_t size, Json route = Json::object()) {
    // The manifest's signature is made over this very file, so the package has to be written
    // first. A test that wants a mismatch changes the route afterwards.
    package_ = make_package("pkg-" + version, size);
    Json m = manifest(version, "/pkg/" + version, key_->sign_b64(package_));
    m["notes"] = "Fixes.";
    m["pub_date"] = "2026-12-01T10:00:00+01:00";
    // Set after the caller's additions, so the body is the signed package whatever `route` holds.
    route["body_file"] = package_.string();
    // Packages of versions published before stay reachable; only the manifest at "/latest.json" is
    // replaced. An update found earlier can thus still be downloaded.
    routes_["/pkg/" + version] = route;
    routes_["/latest.json"] = {{"body", m.dump()}};
    server_->set_routes(routes_);
  }

  // Publishes `version` as a ZIP package with our installer at its top level.
  void publish_zip(const std::string& version) {
    const common::Path tree = dir_ / ("tree-" + version);
    std::filesystem::create_directories(tree);
    // A fatal assertion in this helper leaves the helper only; the calling test goes on and fails
    // at its next step.
    ASSERT_TRUE(common::write_file(tree / "vostrel-installer.run", "#!/bin/sh\nexit 0\n", 0755));
    const common::Path zip = www_ / ("pkg-" + version + ".zip");
    // Packs from inside the tree, so the installer's entry has no folder before its name. It needs
    // a `zip` program on the machine that runs the tests.
    ASSERT_EQ(test::run_shell("cd '" + tree.string() + "' && zip -qry '" + zip.string() + "' ."), 0);
    Json m = manifest(version, "/pkg/" + version, key_->sign_b64(zip));
    package_ = zip;
    routes_["/pkg/" + version] = {{"body_file", zip.string()}};
    routes_["/latest.json"] = {{"body", m.dump()}};
    server_->set_routes(routes_);
  }

  // Called from the test thread as well as from hooks that may run on others, hence the lock. The
  // caller must not hold `mutex_`.
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(line));
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

  // The id of the update a check of the window found.
  std::uint32_t found(const std::string& label = "granted") {
    // Runs a real check, which stores one more update among the window's resources. Tests that
    // count resources rely on having called this once.
    Json answer = call(label, "check", Json::object());
    EXPECT_EQ(answer["ok"], true) << answer;
    // An answer without an id gives 0, which `ArgumentsHeadersAndRefusals` takes to mean that
    // nothing was found.
    return answer["value"].value("rid", 0u);
  }

  common::FakeClock clock_;
  // Shared with the application, so tests can read the recorded messages while the loop is using
  // the backend.
  std::shared_ptr<ChannelBackend> backend_ = std::make_shared<ChannelBackend>();
  std::optional<App> app_;
  std::thread loop_;
  std::promise<void> ready_;
  // Guards `order_` and `launches_`. It is mutable so that the const reader `order` can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> order_;  // release hooks, installer starts and process ends
  std::vector<InstallerLaunch> launches_;
  // The whole table is passed to the server on each change, so a test edits one entry here and
  // sends everything again.
  Json routes_ = Json::object();
  common::Path package_;
};

TEST_F(UpdaterCommandsTest, CheckAnswersWithTheUpdateAndDowngradesOnlyWhenAsked) {
  publish("1.3.0", 1000);
  Json answer = call("granted", "check", Json::object());
  ASSERT_EQ(answer["ok"], true) << answer;
  const Json& metadata = answer["value"];
  EXPECT_EQ(metadata["currentVersion"], "1.2.3");
  EXPECT_EQ(metadata["version"], "1.3.0");
  EXPECT_EQ(metadata["date"], "2026-12-01T10:00:00+01:00");
  EXPECT_EQ(metadata["body"], "Fixes.");
  // The manifest is passed on whole: the page sees the same JSON the server sent, not just the
  // fields the updater reads.
  EXPECT_EQ(metadata["rawJson"], *common::read_json_strict(routes_["/latest.json"]["body"].get<std::string>()));
  const auto rid = metadata["rid"].get<std::uint32_t>();
  EXPECT_EQ(app_->resources("granted")->type_name(rid), "vostrel::update::updater::Update");
  // The update was stored for the web view that asked, and the other one got nothing.
  EXPECT_EQ(app_->resources("other")->size(), 0u);

  struct Case {
    std::string published;
    Json args;
    std::optional<std::string> reported;  // none: null
  };
  // The running version is 1.2.3. Without the flag 1.0.0 is no update; with it, any of these
  // versions that differs is offered. That includes 1.2.3+build.7, although build metadata does
  // not count in semantic version order, while an equal 1.2.3 stays null.
  const std::vector<Case> cases = {
      {"1.0.0", Json::object(), std::nullopt},
      {"1.0.0", {{"allowDowngrades", false}}, std::nullopt},
      {"1.0.0", {{"allowDowngrades", nullptr}}, std::nullopt},
      {"1.0.0", {{"allowDowngrades", true}}, "1.0.0"},
      {"1.2.3", {{"allowDowngrades", true}}, std::nullopt},
      {"1.2.3-rc.1", {{"allowDowngrades", true}}, "1.2.3-rc.1"},
      {"1.2.3+build.7", {{"allowDowngrades", true}}, "1.2.3+build.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published + " " + c.args.dump());
    publish(c.published, 1000);
    answer = call("granted", "check", c.args);
    ASSERT_EQ(answer["ok"], true) << answer;
    if (!c.reported) {
      // No update is a success with a null value, not an error.
      EXPECT_EQ(answer, ok(Json(nullptr)));
    } else {
      EXPECT_EQ(answer["value"]["version"], *c.reported);
      EXPECT_EQ(answer["value"]["currentVersion"], "1.2.3");
    }
  }
}

TEST_F(UpdaterCommandsTest, ArgumentsHeadersAndRefusals) {
  publish("1.3.0", 1000);
  // A real id is needed here: with an unknown one the header rows of `download` could fail for the
  // wrong reason.
  const std::uint32_t rid = found();
  ASSERT_NE(rid, 0u);
  // Builds the expected text with the platform's own function, so these rows pin which argument is
  // blamed and not the wording.
  auto invalid = [](const std::string& command, const std::string& argument) {
    return err(platform::app::invalid_argument_text("plugin:updater|" + command, argument));
  };
  struct Case {
    std::string window;
    std::string command;
    Json args;
    Json expected;
  };
  // Each row spoils one thing. `1ull << 32` is 4294967296, one more than a 32-bit id can hold, so
  // it is an invalid argument, while `rid + 100` fits and is merely unknown. Passing the update's
  // id as `bytesRid` fails because the resource is of another kind.
  const std::vector<Case> cases = {
      {"granted", "check", {{"timeout", "1500"}}, invalid("check", "timeout")},
      {"granted", "check", {{"timeout", -1}}, invalid("check", "timeout")},
      {"granted", "check", {{"timeout", 1.5}}, invalid("check", "timeout")},
      {"granted", "check", {{"headers", Json::array({Json::array({"X-A"})})}}, invalid("check", "headers")},
      {"granted", "check", {{"headers", {{"X-A", "b"}}}}, invalid("check", "headers")},  // an object
      {"granted", "check", {{"proxy", 8080}}, invalid("check", "proxy")},
      {"granted", "check", {{"target", true}}, invalid("check", "target")},
      {"granted", "check", {{"allowDowngrades", "yes"}}, invalid("check", "allowDowngrades")},
      // Headers that are no headers: one kind in check, two in download.
      {"granted", "check", {{"headers", pairs({{"bad name", "x"}})}}, err("invalid HTTP header name")},
      {"granted", "check", {{"headers", pairs({{"X-A", "a\rb"}})}}, err("failed to parse header value")},
      {"granted",
       "download",
       {{"rid", rid}, {"onEvent", channel(9)}, {"headers", pairs({{"X-A", "a\nb"}})}},
       err("failed to parse header value")},
      {"granted",
       "download",
       {{"rid", rid}, {"onEvent", channel(9)}, {"headers", pairs({{"X:A", "b"}})}},
       err("invalid HTTP header name")},
      {"granted", "download", {{"rid", rid}}, invalid("download", "onEvent")},
      {"granted", "download", {{"rid", rid}, {"onEvent", 9}}, invalid("download", "onEvent")},
      {"granted", "download", {{"onEvent", channel(9)}}, invalid("download", "rid")},
      {"granted", "download", {{"rid", -1}, {"onEvent", channel(9)}}, invalid("download", "rid")},
      {"granted", "download", {{"rid", 1ull << 32}, {"onEvent", channel(9)}}, invalid("download", "rid")},
      {"granted", "download_and_install", {{"rid", rid}}, invalid("download_and_install", "onEvent")},
      {"granted", "install", {{"updateRid", rid}}, invalid("install", "bytesRid")},
      {"granted", "install", {{"bytesRid", rid}}, invalid("install", "updateRid")},
      // Resource ids belong to their web view and to their kind.
      {"other", "download", {{"rid", rid}, {"onEvent", channel(8)}}, err("unknown resource id")},
      {"granted", "download", {{"rid", rid + 100}, {"onEvent", channel(8)}}, err("unknown resource id")},
      {"granted", "install", {{"updateRid", rid}, {"bytesRid", rid}}, err("unknown resource id")},
      {"granted", "install", {{"updateRid", 0}, {"bytesRid", rid}}, err("unknown resource id")},
      // The grant, and names the plug-in does not know.
      {"wizard", "check", Json::object(), err("Command plugin:updater|check not allowed by ACL")},
      {"wizard", "download", {{"rid", rid}}, err("Command plugin:updater|download not allowed by ACL")},
      {"granted", "Check", Json::object(), err("Command plugin:updater|Check not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command + " " + c.args.dump());
    EXPECT_EQ(call(c.window, c.command, c.args), c.expected);
  }
  // Nothing failed above sent an event or kept a resource beyond the update.
  EXPECT_TRUE(backend_->messages("granted").empty());
  EXPECT_EQ(app_->resources("granted")->size(), 1u);
  // The proxy is read as a URL.
  EXPECT_EQ(call("granted", "check", {{"proxy", "no url"}}), err(common::parse_url("no url").error()));
}

TEST_F(UpdaterCommandsTest, TimeoutIsTheTimeLimitInMilliseconds) {
  // The server stalls on this route, so no answer can arrive and only the time limit can end the
  // check.
  routes_["/latest.json"] = {{"body", "{}"}, {"stall_after", 0}};
  server_->set_routes(routes_);
  Json answer;
  // The limit runs on the fake clock, so someone has to move it while the check blocks. 1600 ms
  // goes past the limit of 1500 ms, and waiting for the stall first makes sure the request has
  // reached the server.
  checkfx::run_while_advancing(
      clock_, 1600ms, [&] { ASSERT_TRUE(server_->wait_for_stall("/latest.json")); },
      [&] {
        answer = call("granted", "check", {{"timeout", 1500}});
      });
  ASSERT_EQ(answer["ok"], false) << answer;
  EXPECT_NE(answer["error"].get<std::string>().find("the request took longer than 1500 ms"), std::string::npos)
      << answer;

  // The largest time limit a page can ask for is no limit that has already passed.
  publish("1.3.0", 1000);
  // The value is 18446744073709551615 ms. Adding it to a point in time or turning it into a finer
  // unit would overflow, and a wrapped limit would end the check at once.
  answer = call("granted", "check", {{"timeout", std::numeric_limits<std::uint64_t>::max()}});
  EXPECT_EQ(answer["ok"], true) << answer;
}

TEST_F(UpdaterCommandsTest, DownloadOfThreePiecesSendsStartedProgressThriceFinished) {
  // The route names the first two pieces, and the rest makes the third: 4500 - 1000 - 1500 = 2000.
  publish("1.3.0", 4500, {{"pieces", {1000, 1500}}});
  const std::uint32_t rid = found();
  // Sent without waiting, because the server holds each further piece until this thread lets it
  // go.
  auto pending = send("granted", "download", {{"rid", rid}, {"onEvent", channel(7)}});
  // Each piece reaches the command before the server sends the next.
  for (std::size_t seen : {2u, 3u}) {
    // In the first round Started and the 1000 byte piece make 2 messages, in the second the 1500
    // byte piece makes 3. Waiting for them before the next piece is let go keeps two pieces from
    // arriving as one chunk.
    ASSERT_TRUE(server_->wait_for_piece("/pkg/1.3.0"));
    ASSERT_TRUE(backend_->wait_for_messages("granted", seen));
    server_->send_next_piece();
  }
  Json answer = reply(std::move(pending));
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(backend_->messages("granted"),
            (std::vector<Json>{started(4500), progress(1000), progress(1500), progress(2000), finished()}));
  // Parentheses matter here: this is five entries of 7, one for each message, where braces would
  // make the two entries 5 and 7.
  EXPECT_EQ(backend_->channels("granted"), std::vector<unsigned long>(5, 7));

  // The reply's value is the id of a new resource that holds the package; the bytes themselves are
  // not sent to the page.
  auto bytes = app_->resources("granted")->get<DownloadedBytes>(answer["value"].get<std::uint32_t>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->bytes, *common::read_file(package_));
  EXPECT_EQ(app_->resources("granted")->type_name(answer["value"].get<std::uint32_t>()),
            "vostrel::update::updater::DownloadedBytes");
  EXPECT_TRUE(app_->resources("granted")->get<Update>(rid)) << "the download removed the update";
}

TEST_F(UpdaterCommandsTest, StartedCarriesTheDeclaredLengthOrNull) {
  struct Case {
    std::size_t size;
    Json route;
    std::vector<Json> events;
  };
  // With no declared length, Started still comes but carries null. Started is tied to the first
  // piece, so the empty body skips it even though the download succeeds.
  const std::vector<Case> cases = {
      {600, Json{{"content_length", nullptr}}, {started(nullptr), progress(600), finished()}},
      // A body that ends before any piece: only Finished.
      {0, Json::object(), {finished()}},
  };
  int channel_id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.dump());
    publish("1.3.0", c.size, c.route);
    const std::uint32_t rid = found();
    // The backend keeps the messages of earlier cases, so only those after this mark belong to the
    // present one.
    const std::size_t before = backend_->messages("granted").size();
    Json answer = call("granted", "download", {{"rid", rid}, {"onEvent", channel(++channel_id)}});
    ASSERT_EQ(answer["ok"], true) << answer;
    std::vector<Json> sent = backend_->messages("granted");
    EXPECT_EQ(std::vector<Json>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.events);
  }
}

TEST_F(UpdaterCommandsTest, RefusedOrUnsignedDownloadsKeepNothing) {
  publish("1.3.0", 3000);
  const std::uint32_t rid = found();
  // Changed only after the check, so the update is known and the failure belongs to the download
  // alone.
  routes_["/pkg/1.3.0"]["status"] = 404;
  server_->set_routes(routes_);
  EXPECT_EQ(call("granted", "download", {{"rid", rid}, {"onEvent", channel(10)}}),
            err("`Download request failed with status: 404 Not Found`"));
  EXPECT_EQ(call("granted", "download_and_install", {{"rid", rid}, {"onEvent", channel(11)}}),
            err("`Download request failed with status: 404 Not Found`"));
  // A refused status is reported before the first event, so a page sees no Started for it.
  EXPECT_TRUE(backend_->messages("granted").empty());

  // Bytes other than the signed ones: every event, then the verifier's refusal, and no resource.
  routes_["/pkg/1.3.0"] = {{"body_file", make_package("other", 3000, 'q').string()}};
  // The other package has the same 3000 bytes in length, so only the content can give it away.
  server_->set_routes(routes_);
  EXPECT_EQ(call("granted", "download", {{"rid", rid}, {"onEvent", channel(12)}}),
            err("the package does not match its signature"));
  // The signature is checked after the last piece, so Finished means that the transfer ended and
  // not that the package was accepted.
  EXPECT_EQ(backend_->messages("granted").back(), finished());
  EXPECT_EQ(app_->resources("granted")->size(), 1u);
}

TEST_F(UpdaterCommandsTest, DownloadSendsThePageHeadersOnACopyOfTheUpdate) {
  publish("1.3.0", 800);
  const std::uint32_t rid = found();
  struct Case {
    Json headers;
    std::map<std::string, std::string> sent;  // lower-case names
  };
  // Without page headers the defaults go out. A new name is added beside the default `accept`,
  // while a page header with the same name takes its place.
  const std::vector<Case> cases = {
      {nullptr, {{"accept", "application/octet-stream"}, {"user-agent", "pellvane/2.10.1"}}},
      {pairs({{"X-Token", "t1"}}), {{"x-token", "t1"}, {"accept", "application/octet-stream"}}},
      {pairs({{"accept", "application/zip"}}), {{"accept", "application/zip"}}},
  };
  int channel_id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.dump());
    Json args = {{"rid", rid}, {"onEvent", channel(++channel_id)}};
    // The first case leaves the argument out altogether instead of sending null.
    if (!c.headers.is_null()) args["headers"] = c.headers;
    Json answer = call("granted", "download", args);
    ASSERT_EQ(answer["ok"], true) << answer;
    // The server also recorded the check, so the download's request is the last one. `call` has
    // waited for the reply, so it is already in the list.
    const Json request = server_->requests().back();
    ASSERT_EQ(request["path"], "/pkg/1.3.0");
    // Only the listed headers are compared; others may be present. A missing one reads as an empty
    // string and fails.
    for (const auto& [name, value] : c.sent) EXPECT_EQ(request["headers"].value(name, ""), value) << name;
  }
  // The stored update keeps the headers it was found with.
  EXPECT_TRUE(app_->resources("granted")->get<Update>(rid)->headers.empty());
}

TEST_F(UpdaterCommandsTest, FoundUpdateCarriesTheApplicationsCleanUpBeforeExit) {
  publish("1.3.0", 800);
  const std::uint32_t rid = found();
  auto update = app_->resources("granted")->get<Update>(rid);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->executable_args, (std::vector<OsString>{"/opt/vostrel/vostrel-shell"}));
  ASSERT_TRUE(update->before_exit);
  // Finding an update must not run the clean-up; it runs only when `before_exit` is called.
  EXPECT_TRUE(order().empty());
  update->before_exit();  // as the installer launch does, off the loop thread
  EXPECT_EQ(order(), std::vector<std::string>{"release"});
}

TEST_F(UpdaterCommandsTest, InstallHandsTheDownloadedPackageToItsInstaller) {
  // A ZIP is needed because the plain bytes from `publish` hold no installer and would be refused.
  publish_zip("1.3.0");
  const std::uint32_t rid = found();
  Json downloaded = call("granted", "download", {{"rid", rid}, {"onEvent", channel(40)}});
  ASSERT_EQ(downloaded["ok"], true) << downloaded;
  const auto bytes_rid = downloaded["value"].get<std::uint32_t>();

  EXPECT_EQ(call("granted", "install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}), ok(Json(nullptr)));
  const std::string folder = (dir_ / "program").string();
  std::vector<std::string> seen = order();
  // The order is the point: the application releases what it holds before the installer starts,
  // and the process ends only after that.
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "release");
  // The folder's name ends in a part the test does not fix, so the path is checked from both ends.
  EXPECT_TRUE(seen[1].starts_with("start " + (dir_ / "tmp").string() + "/vostrel-shell-1.3.0-updater-")) << seen[1];
  EXPECT_TRUE(seen[1].ends_with("/vostrel-installer.run in " + folder)) << seen[1];
  EXPECT_EQ(seen[2], "end 0");
  {
    // The guard lives in its own block because `order` further down locks the same mutex and would
    // hang if it were still held.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(launches_.size(), 1u);
    // The unpacked installer is still in the temporary folder after the command returns, since the
    // started program has to be read from there.
    EXPECT_EQ(common::read_file(launches_[0].program), "#!/bin/sh\nexit 0\n");
    EXPECT_NE(std::find(launches_[0].args.begin(), launches_[0].args.end(), "/UPDATE"), launches_[0].args.end());
  }
  // The package is gone once installed; the update stays until the page closes it.
  EXPECT_FALSE(app_->resources("granted")->get<DownloadedBytes>(bytes_rid));
  EXPECT_TRUE(app_->resources("granted")->get<Update>(rid));
  EXPECT_EQ(call("granted", "install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}), err("unknown resource id"));

  // Download and install in one call keeps no package.
  EXPECT_EQ(call("granted", "download_and_install", {{"rid", rid}, {"onEvent", channel(41)}}), ok(Json(nullptr)));
  EXPECT_EQ(backend_->messages("granted").back(), finished());
  // One resource is left, the update. The package of the combined call never got an id that the
  // page would have to close.
  EXPECT_EQ(app_->resources("granted")->size(), 1u);
  seen = order();
  ASSERT_EQ(seen.size(), 5u) << ::testing::PrintToString(seen);  // the release hooks ran once already
  EXPECT_TRUE(seen[3].starts_with("start ")) << seen[3];
  EXPECT_EQ(seen[4], "end 0");
}

TEST_F(UpdaterCommandsTest, InstallOfBytesNoInstallerKnowsKeepsThem) {
  publish("1.3.0", 2000);  // signed, but neither a ZIP nor an installer program
  const std::uint32_t rid = found();
  Json downloaded = call("granted", "download", {{"rid", rid}, {"onEvent", channel(50)}});
  ASSERT_EQ(downloaded["ok"], true) << downloaded;
  const auto bytes_rid = downloaded["value"].get<std::uint32_t>();
  // The format is recognised before anything is released or started, so a refusal leaves the
  // application running as it was.
  EXPECT_EQ(call("granted", "install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}),
            err("invalid updater binary format"));
  EXPECT_EQ(call("granted", "download_and_install", {{"rid", rid}, {"onEvent", channel(51)}}),
            err("invalid updater binary format"));
  EXPECT_TRUE(order().empty()) << "nothing may be cleaned up or started for a package that cannot install";
  // Unlike a successful install, a failed one leaves the downloaded package under its id.
  EXPECT_TRUE(app_->resources("granted")->get<DownloadedBytes>(bytes_rid));
}

// Works because `settings` is called from `SetUp`, when the object is complete; a call from the
// base constructor would not reach this override.
class UpdaterCommandsWithoutEndpointsTest : public UpdaterCommandsTest {
 protected:
  Json settings() const override { return {{"endpoints", Json::array()}, {"pubkey", key_->pubkey_b64()}}; }
};

TEST_F(UpdaterCommandsWithoutEndpointsTest, CheckAnswersThatNoEndpointIsSet) {
  // The set-up already succeeded with an empty list, so missing endpoints are reported by the
  // check and not by the build.
  EXPECT_EQ(call("granted", "check", Json::object()), err("Updater does not have any endpoints set."));
  EXPECT_TRUE(server_->requests().empty());
}

TEST(UpdaterCommandTexts, EventsAndMetadataInTheirOrder) {
  // These compare text and not parsed JSON, so key order counts. An unknown length is written as
  // null, and Finished leaves out its data even when the lengths are set to 5.
  EXPECT_EQ(download_event_json({DownloadEventKind::Started, std::nullopt, 0}),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(download_event_json({DownloadEventKind::Started, 4500, 0}),
            R"({"event":"Started","data":{"contentLength":4500}})");
  EXPECT_EQ(download_event_json({DownloadEventKind::Progress, std::nullopt, 512}),
            R"({"event":"Progress","data":{"chunkLength":512}})");
  EXPECT_EQ(download_event_json({DownloadEventKind::Finished, 5, 5}), R"({"event":"Finished"})");
  // The outer keys keep a fixed order, while those in `rawJson` come out sorted: `notes` stands
  // before `version` although it was given second.
  UpdateMetadata m{3, "1.2.3", "1.3.0", std::nullopt, "n", Json{{"version", "1.3.0"}, {"notes", "n"}}};
  EXPECT_EQ(
      update_metadata_json(m),
      R"({"rid":3,"currentVersion":"1.2.3","version":"1.3.0","date":null,"body":"n","rawJson":{"notes":"n","version":"1.3.0"}})");
  // Swaps which field is absent, so both `date` and `body` are seen to be written as null and not
  // left out.
  m.date = "2026-12-01T10:00:00+01:00";
  m.body.reset();
  EXPECT_EQ(
      update_metadata_json(m),
      R"({"rid":3,"currentVersion":"1.2.3","version":"1.3.0","date":"2026-12-01T10:00:00+01:00","body":null,"rawJson":{"notes":"n","version":"1.3.0"}})");
}

}  // namespace
}  // namespace vostrel::update_app
