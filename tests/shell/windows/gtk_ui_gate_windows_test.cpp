// The page gate in real web views, driven by the real UI-secret worker with the shell's window
// hooks, against the stand-in runtime's gateway and interfaces: the cookie "vostrel_ui" appears on
// the second true call and is gone once the page's server stops; an impostor on the page's port
// never sees the cookie and never gets an application command answered. Runs on a virtual display
// in a network namespace of its own (the fixed ports 8787 and 5173-5175).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "common/io.hpp"
#include "common/json.hpp"
#include "context/framework_join.hpp"
#include "context/window_grant.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/ui_gate_windows.hpp"
#include "sidecar/gate_script.hpp"
#include "sidecar/ui_gate.hpp"
#include "support/gtk_loop.hpp"
#include "support/gtk_page.hpp"
#include "support/gtk_run.hpp"
#include "support/loopback_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using common::Json;
using platform::app::App;
using platform::app::AppBuilder;
using platform::app::GtkBackend;
using platform::app::Invoke;
using test::page_json;
using test::wait_for;

const std::string kKey = "the runtime's proof key, forty bytes long";
const std::string kFirstSecret(64, '5');
const std::string kPage = "http://127.0.0.1:5174/";

// Runs before the gate script, so that the gate's own sockets are the ones recorded here: the test
// can then tell when the keepalive socket is open.
constexpr const char* kSocketProbe = R"JS((function () {
  var Native = window.WebSocket;
  window.__probeSockets = [];
  function Recorded(url, protocols) {
    var s = protocols === undefined ? new Native(url) : new Native(url, protocols);
    window.__probeSockets.push(s);
    return s;
  }
  Recorded.prototype = Native.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) { Recorded[k] = Native[k]; });
  window.WebSocket = Recorded;
})();)JS";

constexpr const char* kKeepaliveOpen =
    "return (window.__probeSockets || []).some(s => s.url.endsWith('/__vostrel/keepalive') && s.readyState === 1);";
constexpr const char* kCookie = "return document.cookie;";
constexpr const char* kCommand =
    "try { return {ok: await __VOSTREL_IPC__.invoke('ping', {})}; } catch (e) { return {err: String(e)}; }";

struct Shell {
  test::TempDir dir{"gtk-page-gate"};
  std::shared_ptr<GtkBackend> backend =
      std::make_shared<GtkBackend>(platform::app::GtkBackendOptions{.icon_dir = dir.path()});
  AppBuilder builder;

  Shell() {
    std::filesystem::create_directories(dir / "secrets");
    EXPECT_TRUE(common::write_file(dir / "secrets" / "vostrel.env", "VOSTREL_SIDECAR_PROOF=" + kKey + "\n"));
    window_core::page_record_plugin(builder);
    builder.permission_check(context::window_grant_check(context::build_window_grant()));
    builder.invoke_handler([](App&, Invoke& invoke) {
      if (invoke.command != "ping") return false;
      invoke.responder.resolve(Json("pong"));
      return true;
    });
  }
  int run(std::function<void(App&)> steps) { return test::run_steps_on_loop(builder, backend, std::move(steps)); }
  // The worker as the shell runs it, minus its pause: each round runs when the test asks.
  // The shell's context the hooks are handed.
  std::shared_ptr<ShellContext> context = make_shell_context(std::make_shared<ShellState>()).value();
  std::unique_ptr<sidecar::UiGateWorker> worker(const App& app) const {
    return std::make_unique<sidecar::UiGateWorker>(sidecar::RuntimePaths{dir.path(), dir.path()},
                                                   std::make_shared<sidecar::UiSecret>(dir.path(), kFirstSecret),
                                                   ui_gate_hooks(context, app), context->gate_status);
  }
  Json page(const std::string& body) { return page_json(*backend, "main", body); }
  // The window `main` on the page, with the socket probe and the gate script.
  bool open_main(App& app, const std::string& url) {
    return app
        .create_window({.label = "main",
                        .url = url,
                        .title = "Vostrel",
                        .init_scripts = {kSocketProbe, sidecar::build_gate_script()},
                        .on_navigation = [](App&, const std::string&, const std::string&) { return true; }})
        .has_value();
  }
  // Loaded with its keepalive socket open.
  bool ready(const App& app, const std::string& url) {
    return wait_for([&] {
      auto loaded = window_core::window_loaded_url(app, "main");
      return loaded && loaded->href == url && page(kKeepaliveOpen) == Json(true);
    });
  }
};

bool any_cookie(const test::LoopbackStandIn& stand_in) {
  auto journal = stand_in.journal();
  return std::any_of(journal.begin(), journal.end(), [](const Json& entry) { return !entry["cookie"].is_null(); });
}

TEST(GtkPageGate, TheCookieComesOnTheSecondTrueCallAndGoesWithTheServer) {
  Shell s;
  auto stand_in = std::make_unique<test::LoopbackStandIn>(kKey);
  std::vector<Json> cookies;
  Json after_open, other_port, other_socket, gateway;
  std::vector<Json> journal_when_open;
  std::vector<sidecar::LoopbackUiWindow> hidden_set;
  int code = s.run([&](App& app) {
    ASSERT_TRUE(s.open_main(app, kPage));
    ASSERT_TRUE(s.ready(app, kPage)) << "the page or its keepalive never came up";
    EXPECT_EQ(s.page("return document.title;"), "Vostrel");
    auto worker = s.worker(app);
    // A fetch to the page's own server waits for the gate.
    (void)s.page("window.__early = fetch('/api/early').then(r => r.status, e => String(e)); return true;");
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(worker->round().all_proven);
      cookies.push_back(s.page(kCookie));
    }
    after_open = s.page("return await window.__early;");
    // Open or not, the page reaches no local server but its own and the gateway: the cookie's
    // host has no port, so another port would get it too.
    other_port =
        s.page("try { await fetch('http://127.0.0.1:5173/other'); return 'sent'; } catch (e) { return e.name; }");
    other_socket =
        s.page("try { new WebSocket('ws://127.0.0.1:5175/other'); return 'made'; } catch (e) { return e.name; }");
    gateway = s.page(
        "const r = await fetch('http://127.0.0.1:8787/api/gateway', {credentials: 'include'}); return r.status;");
    journal_when_open = stand_in->journal();
    // The server goes away: its keepalive ends and the cookie goes before anything else happens.
    stand_in->stop();
    EXPECT_TRUE(wait_for([&] { return s.page(kCookie) == Json(""); })) << "the cookie outlived the server";
    auto failed = worker->round();
    EXPECT_FALSE(failed.all_proven);
    cookies.push_back(s.page(kCookie));
    // A hidden window stays in the proof set: its page still runs and its gate is still told.
    ASSERT_TRUE(app.window("main")->hide());
    hidden_set = collect_loopback_ui_windows(app, kGateLabels);
    EXPECT_TRUE(window_core::window_page_url(app, "main"));
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], "");
  EXPECT_EQ(cookies[1], "vostrel_ui=" + kFirstSecret);
  EXPECT_EQ(cookies[2], "");
  EXPECT_EQ(after_open, 200);
  EXPECT_EQ(other_port, "TypeError");
  EXPECT_EQ(other_socket, "SecurityError");
  EXPECT_EQ(gateway, 200);
  std::vector<std::string> reached;
  for (const auto& entry : journal_when_open)
    if (entry["path"] != "/sidecar-proof")
      reached.push_back(std::to_string(entry["port"].get<int>()) + entry["path"].get<std::string>() + " " +
                        (entry["cookie"].is_null() ? "-" : entry["cookie"].get<std::string>()));
  EXPECT_EQ(reached, (std::vector<std::string>{"5174/ -", "5174/__vostrel/keepalive -",
                                               "5174/api/early " + kFirstSecret, "8787/api/gateway " + kFirstSecret}));
  ASSERT_EQ(hidden_set.size(), 1u);
  EXPECT_EQ(hidden_set[0].label, "main");
  EXPECT_EQ(hidden_set[0].port, 5174);
}

// A page that is hidden keeps running: its gate opens and shuts with the proofs as a shown one's.
TEST(GtkPageGate, AHiddenWindowsGateFollowsTheProofs) {
  Shell s;
  test::LoopbackStandIn stand_in(kKey);
  std::vector<Json> cookies;
  int code = s.run([&](App& app) {
    ASSERT_TRUE(s.open_main(app, kPage));
    ASSERT_TRUE(s.ready(app, kPage)) << "the page or its keepalive never came up";
    ASSERT_TRUE(app.window("main")->hide());
    auto worker = s.worker(app);
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(worker->round().all_proven);
      cookies.push_back(s.page(kCookie));
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(cookies, (std::vector<Json>{"", "vostrel_ui=" + kFirstSecret}));
}

TEST(GtkPageGate, AnImpostorOnThePagesPortNeverSeesTheCookieNorAnApplicationCommand) {
  const char* modes[] = {"silent", "no_mac", "upper", "junk", "wrong_key"};
  Shell s;
  std::map<std::string, std::vector<Json>> seen;
  std::map<std::string, bool> cookie_sent;
  int code = s.run([&](App& app) {
    ASSERT_TRUE(s.open_main(app, "about:blank"));
    auto worker = s.worker(app);
    int row = 0;
    for (const char* mode : modes) {
      SCOPED_TRACE(mode);
      test::LoopbackStandIn impostor(kKey, Json{{"modes", {{"5174", mode}}}});
      const std::string url = kPage + "?row=" + std::to_string(++row);
      ASSERT_TRUE(app.window("main")->navigate(url));
      ASSERT_TRUE(s.ready(app, url)) << "the impostor's page or its keepalive never came up";
      (void)s.page("window.__asked = fetch('/api/data').then(r => r.status, e => String(e)); return true;");
      for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(worker->round().all_proven);
        seen[mode].push_back(s.page(kCookie));
      }
      seen[mode].push_back(s.page(kCommand));
      cookie_sent[mode] = any_cookie(impostor);
    }
  });
  EXPECT_EQ(code, 0);
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(seen[mode].size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[mode][i], "");
    EXPECT_EQ(seen[mode][3], (Json{{"err", context::refusal_text("ping")}}));
    EXPECT_FALSE(cookie_sent[mode]);
  }
}

}  // namespace
}  // namespace vostrel::shell
