// The first-run setup page in a real WebKitGTK window on a virtual display: served from the
// program's own page store under its policy, with the real page API scripts and the real grant.
// The page reads a test catalog, the test's driver script ticks the consent box and presses the
// main button, progress events travel through the event grant, and the page installs and asks
// for the restart. Runs under tests/xvfb-run: a virtual display and a session bus of its own.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "support/own_page_window.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::context {
namespace {

using platform::app::App;
using platform::app::AppBuilder;
using platform::app::GtkBackend;
using platform::app::GtkBackendOptions;
using platform::app::Invoke;
using platform::app::Json;

// Stands in for the user. Added after the page API scripts, so it runs before the page's script;
// it reports through an application command, which the grant leaves to the application.
constexpr const char* kDriver = R"JS(
(function () {
  if (location.pathname !== '/bootstrap.html') return;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
  const ipc = window.__VOSTREL_IPC__;
  const $ = (id) => document.getElementById(id);
  const seen = () => ({
    status: $('setup-status').textContent,
    main: $('setup-install-all').textContent,
    mainEnabled: !$('setup-install-all').disabled,
    bar: $('setup-progress').hidden ? 'hidden' : $('setup-progress').value + '/' + $('setup-progress').max,
    barText: $('setup-progress-text').textContent,
    columnWidth: Math.round(document.querySelector('main').getBoundingClientRect().width),
    violations,
  });
  let barAtFirstEvent = null;
  window.__VOSTREL__.event.listen('vostrel:component-progress', () => {
    if (barAtFirstEvent === null) setTimeout(() => { barAtFirstEvent = seen().bar; }, 50);
  });
  function until(test, then) {
    (function poll() { if (test()) then(); else setTimeout(poll, 20); })();
  }
  document.addEventListener('DOMContentLoaded', () => {
    until(() => $('setup-status').textContent !== 'Checking the approved Vostrel setup package…', () => {
      ipc.invoke('report', { phase: 'loaded', ...seen() }).then(() => {
        $('setup-accept-licence').click();
        $('setup-install-all').click();
        until(() => $('setup-status').textContent === 'Vostrel is installed. Starting…', () => {
          ipc.invoke('report', { phase: 'done', barAtFirstEvent, ...seen() });
        });
      });
    });
  });
})();
)JS";

Json component(const std::string& id, long size, bool verified) {
  return Json{{"id", id},
              {"size", size},
              {"license", "Vostrel"},
              {"verified", verified},
              {"status", verified ? "verified-staged" : "not-installed"}};
}

Json catalog(bool verified) {
  return Json{
      {"components", Json::array({component("runtime-core", 100, verified), component("runtime-web", 200, verified)})},
      {"approved", true},
      {"allComplete", verified}};
}

TEST(BootstrapWindow, PageDownloadsInstallsAndRestartsThroughTheRealBridge) {
  test::TempDir dir;
  auto backend = std::make_shared<GtkBackend>(GtkBackendOptions{.icon_dir = dir.path()});
  std::vector<std::string> commands;
  std::vector<Json> reports;
  int catalogs = 0;

  AppBuilder builder;
  test::serve_own_pages(builder);
  builder.init_script(kDriver);
  builder.invoke_handler([&](App& app, Invoke& invoke) {
    const std::string& cmd = invoke.command;
    if (cmd == "report") {
      reports.push_back(invoke.args);
      invoke.responder.resolve(Json(nullptr));
      if (invoke.args.value("phase", "") == "done") {
        test::keep_picture_then_exit(*backend, app, "bootstrap", "bootstrap-page", "bootstrap-window.png");
      }
      return true;
    }
    commands.push_back(cmd + (invoke.args.contains("id") ? ":" + invoke.args["id"].get<std::string>() : ""));
    if (cmd == "component_catalog") {
      invoke.responder.resolve(catalog(++catalogs > 1));
    } else if (cmd == "download_component") {
      std::string id = invoke.args.value("id", "");
      long size = id == "runtime-core" ? 100 : 200;
      app.emit_to("bootstrap", "vostrel:component-progress",
                  Json{{"id", id}, {"received", size * 3 / 5}, {"total", size}});
      // The answer comes a little later, as a real download's would, so the bar can be read.
      struct Later {
        platform::app::Responder responder;
      };
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 300,
          [](gpointer data) -> gboolean {
            static_cast<Later*>(data)->responder.resolve("Verified download complete.");
            return G_SOURCE_REMOVE;
          },
          new Later{invoke.responder}, [](gpointer data) { delete static_cast<Later*>(data); });
    } else if (cmd == "install_runtime") {
      invoke.responder.resolve(Json{{"runtimeActive", true}});
    } else if (cmd == "restart_into_runtime") {
      invoke.responder.resolve(Json(nullptr));
    } else {
      return false;
    }
    return true;
  });
  auto code = test::run_own_page_window(builder, backend, "bootstrap", "bootstrap.html", {850, 680});
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(*code, 0) << "the page never finished (timed out)";

  ASSERT_EQ(reports.size(), 2u);
  const Json& loaded = reports[0];
  EXPECT_EQ(loaded["status"],
            "Ready to download all required Vostrel files (0 MiB). The web browser Vostrel works in (about 200 MB) "
            "downloads the first time you ask it to use the web.");
  EXPECT_EQ(loaded["main"], "Download & set up Vostrel");
  EXPECT_EQ(loaded["mainEnabled"], true);
  EXPECT_EQ(loaded["bar"], "hidden");
  EXPECT_EQ(loaded["columnWidth"], 790) << "the nonced style element did not apply";
  EXPECT_EQ(loaded["violations"], Json::array());

  const Json& done = reports[1];
  EXPECT_EQ(done["barAtFirstEvent"], "60/300") << "the page's own subscription did not move the bar";
  EXPECT_EQ(done["bar"], "300/300");
  EXPECT_EQ(done["barText"], "100% · 0 MiB / 0 MiB");
  EXPECT_EQ(done["mainEnabled"], false);
  EXPECT_EQ(done["violations"], Json::array());
  EXPECT_EQ(commands, (std::vector<std::string>{"component_catalog", "download_component:runtime-core",
                                                "download_component:runtime-web", "component_catalog",
                                                "install_runtime", "restart_into_runtime"}));
}

}  // namespace
}  // namespace vostrel::context
