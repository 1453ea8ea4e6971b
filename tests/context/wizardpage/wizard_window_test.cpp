// The setup wizard in a real WebKitGTK window on a virtual display, on the shell's own scheme with
// the shell's own wizard init script, against the stand-in setup service on 127.0.0.1:18090 (the
// test runs in a private network namespace). The page must reach the service across origins, have
// its digests verified there, and draw the verified view; a driver script reports what it drew.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "shell/shell_setup.hpp"
#include "sidecar/signed/stand_in.hpp"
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

constexpr const char* kSecret = "5e8d2c7a1f4b9e3d6c0a8f2e5b1d7c4a9e3f6b0d2c8a5e1f7b4d9c3a6e0f2b8d";

// Added after the wizard init script; reports once the page has drawn an answer of the service.
constexpr const char* kDriver = R"JS(
(function () {
  if (location.pathname !== '/wizard.html') return;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
  const $ = (id) => document.getElementById(id);
  document.addEventListener('DOMContentLoaded', () => {
    (function poll() {
      const drawn = $('title').textContent !== 'Setting up Vostrel' && document.body.getAttribute('aria-busy') === 'false';
      if (!drawn) { setTimeout(poll, 20); return; }
      window.__VOSTREL_IPC__.invoke('report', {
        origin: location.origin,
        secretShown: typeof window.__VOSTREL_WIZARD_SECRET__ === 'string',
        title: $('title').textContent,
        error: $('error').textContent,
        code: document.querySelector('#body .code') ? document.querySelector('#body .code').textContent : null,
        buttons: Array.from(document.querySelectorAll('#body button')).map((b) => b.textContent),
        shellDisplay: getComputedStyle($('shell')).display,
        userAgent: navigator.userAgent,
        platforms: $('header-platforms').textContent,
        violations,
      });
    })();
  });
})();
)JS";

TEST(WizardWindow, OwnSchemePageReachesTheSetupServiceAndDrawsTheVerifiedView) {
  const Json state = {
      {"step", "signin"},
      {"signin", {{"user_code", "QRST-6789"}, {"verification_uri", "https://example.test/device"}, {"interval", 5}}}};
  test::StandInSetupService service(kSecret, Json{{"port", 18090}, {"state", state}});
  ASSERT_EQ(service.port(), 18090);

  test::TempDir dir;
  auto backend = std::make_shared<GtkBackend>(GtkBackendOptions{.icon_dir = dir.path()});
  std::vector<Json> reports;

  AppBuilder builder;
  test::serve_own_pages(builder);
  builder.init_script(shell::wizard_init_script(kSecret));
  builder.init_script(kDriver);
  builder.invoke_handler([&](App& app, Invoke& invoke) {
    if (invoke.command != "report") return false;
    reports.push_back(invoke.args);
    invoke.responder.resolve(Json(nullptr));
    test::keep_picture_then_exit(*backend, app, "wizard", "wizard-page", "wizard-window.png");
    return true;
  });
  auto code = test::run_own_page_window(builder, backend, "wizard", "wizard.html", {1100, 760});
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(*code, 0) << "the page never drew an answer (timed out)";

  ASSERT_EQ(reports.size(), 1u);
  const Json& seen = reports[0];
  EXPECT_EQ(seen["origin"], "vostr://localhost");
  EXPECT_EQ(seen["secretShown"], true);
  EXPECT_EQ(seen["title"], "Sign in to Vostrel");
  EXPECT_EQ(seen["error"], "");
  EXPECT_EQ(seen["code"], "QRST-6789");
  EXPECT_EQ(seen["buttons"], Json::array({"Open the sign-in page again", "Get a new code"}));
  EXPECT_EQ(seen["shellDisplay"], "grid") << "the style sheet did not apply";
  EXPECT_EQ(seen["violations"], Json::array());
  // WebKitGTK says it runs on Linux, and the page names Linux alone (the browser tests check the
  // other words for this user agent).
  EXPECT_NE(seen["userAgent"].get<std::string>().find("(X11; Linux x86_64)"), std::string::npos) << seen["userAgent"];
  EXPECT_EQ(seen["platforms"], "LINUX");

  // The service saw the page's own origin and verified its digest.
  std::vector<Json> signed_requests;
  for (const Json& entry : service.journal())
    if (entry.value("verdict", "") != "preflight") signed_requests.push_back(entry);
  ASSERT_FALSE(signed_requests.empty());
  EXPECT_EQ(signed_requests[0]["path"], "/api/state");
  EXPECT_EQ(signed_requests[0]["verdict"], "ok");
  EXPECT_NE(signed_requests[0]["raw"].get<std::string>().find("\r\nOrigin: vostr://localhost\r\n"), std::string::npos)
      << signed_requests[0]["raw"].get<std::string>();
}

}  // namespace
}  // namespace vostrel::context
