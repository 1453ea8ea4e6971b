// The URL rules and the windows' navigation guards.
#include <gtest/gtest.h>

#include <set>

#include "platform/app/headless.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/watch/ui_service_health.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/shell_windows.hpp"
#include "support/lasting_clock.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;
using platform::app::AppBuilder;
using platform::app::HeadlessBackend;

common::Url url_of(const char* text) {
  auto url = common::parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(common::Url{});
}

struct UrlCase {
  const char* url;
  bool allowed_app;  // is_allowed_app_url
  bool local_ui;     // is_local_ui_url
};

const std::vector<UrlCase> kUrlCases = {
    // The own pages, and blank pages.
    {"vostr://localhost/wizard.html", true, false},
    {"vostr://localhost/", true, false},
    {"vostr://LOCALHOST/x.html", true, false},
    {"about:blank", true, false},
    // Not the own origin: another host or a port on the own scheme, and the http(s) own-host
    // forms, which any local server on any port answers to.
    {"vostr://other-host/x.html", false, false},
    {"vostr://localhost:8080/x.html", false, false},
    {"vostr://user@localhost/x.html", false, false},
    {"http://vostr.localhost/wizard.html", false, false},
    {"https://vostr.localhost/wizard.html", false, false},
    {"http://VOSTR.LOCALHOST/x.html", false, false},
    {"http://vostr.localhost:5173/", false, false},
    {"http://localhost/wizard.html", false, false},
    // The three loopback interfaces.
    {"http://127.0.0.1:5173/", true, true},
    {"http://127.0.0.1:5174/settings?tab=1#x", true, true},
    {"http://127.0.0.1:5175/login", true, true},
    // Near misses.
    {"http://127.0.0.1:5176/", false, false},
    {"http://127.0.0.1:5172/", false, false},
    {"http://127.0.0.1/", false, false},
    {"http://127.0.0.1:80/", false, false},
    {"https://127.0.0.1:5173/", false, false},
    {"http://localhost:5173/", false, false},
    {"http://127.0.0.2:5173/", false, false},
    {"ws://127.0.0.1:5173/", false, false},
    {"http://vostr.localhost.example.com/", false, false},
    {"https://example.com/", false, false},
    {"file:///etc/passwd", false, false},
    {"javascript:alert(1)", false, false},
    {"data:text/html,<p>x</p>", false, false},
};

TEST(UrlRules, AllowedAppAndLocalInterfaceAddresses) {
  for (const auto& c : kUrlCases) {
    auto url = url_of(c.url);
    EXPECT_EQ(is_allowed_app_url(url), c.allowed_app) << c.url;
    EXPECT_EQ(is_local_ui_url(url), c.local_ui) << c.url;
  }
  EXPECT_FALSE(is_local_ui_url(std::nullopt));
}

// The guard tables: which interfaces are healthy and the phase decide the loopback pages; the own
// pages and blank pages load whatever they say.
TEST(NavigationGuards, WindowAndWizardGuards) {
  struct Case {
    const char* url;
    std::set<std::uint16_t> healthy;
    GatePhase phase;
    bool window_guard;  // main, mic-indicator, guides, dashboard
    bool wizard_guard;
  };
  const GatePhase done = GatePhase::done();
  const GatePhase background = GatePhase::phase_text("background");
  const GatePhase none{};
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5173/", {5173}, done, true, true},
      {"http://127.0.0.1:5173/", {}, done, false, false},
      {"http://127.0.0.1:5173/", {5174, 5175}, done, false, false},
      {"http://127.0.0.1:5174/", {5174}, done, true, true},
      {"http://127.0.0.1:5174/", {5174}, background, true, false},
      {"http://127.0.0.1:5174/", {5174}, none, true, false},
      {"http://127.0.0.1:5175/", {5175}, done, true, true},
      {"http://127.0.0.1:5176/", {5173, 5174, 5175, 5176}, done, false, false},
      {"http://127.0.0.1/", {5173, 5174, 5175}, done, false, false},
      {"https://127.0.0.1:5173/", {5173}, done, false, false},
      {"http://localhost:5173/", {5173}, done, false, false},
      {"vostr://localhost/wizard.html", {}, none, true, true},
      {"vostr://localhost/wizard.html", {}, background, true, true},
      {"http://vostr.localhost/wizard.html", {}, background, false, false},
      {"http://vostr.localhost:5173/wizard.html", {5173}, done, false, false},
      {"https://vostr.localhost/wizard.html", {}, none, false, false},
      {"about:blank", {}, none, true, true},
      {"https://example.com/", {5173}, done, false, false},
  };
  for (const auto& c : cases) {
    auto url = url_of(c.url);
    auto healthy = [&](std::uint16_t port) { return c.healthy.contains(port); };
    int phase_reads = 0;
    auto phase = [&] {
      ++phase_reads;
      return c.phase;
    };
    EXPECT_EQ(window_navigation_allowed(url, healthy), c.window_guard) << c.url;
    EXPECT_EQ(guarded_navigation_allowed(url, healthy, phase), c.wizard_guard) << c.url;
    // A page the window guard refuses is refused before the phase is read.
    if (!c.window_guard) {
      EXPECT_EQ(phase_reads, 0) << c.url;
    }
  }
}

TEST(NavigationGuards, PhaseTestOfLoopbackAddresses) {
  struct Case {
    const char* url;
    GatePhase phase;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9999/", GatePhase::done(), true},
      {"http://127.0.0.1/", GatePhase::phase_text("background"), false},
      {"http://127.0.0.1:5173/", GatePhase{}, false},
      {"http://127.0.0.1:5173/", GatePhase::phase_text("done"), false},  // a text is not the done marker
      {"https://127.0.0.1:5173/", GatePhase{}, true},
      {"vostr://localhost/x.html", GatePhase{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(gate_allows_loopback(url_of(c.url), c.phase), c.allowed) << c.url;
}

// The guards as the windows carry them, read from the application's state.
struct GuardedShell {
  // Time moves only when the case moves it: the windows' first-show fallbacks sleep on this clock
  // too, and on a clock that advanced by itself their sleeps could age the gate answer under a case.
  common::FakeClock& clock = test::lasting_fake_clock(std::chrono::system_clock::now(), false);
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::optional<App> app;
  std::set<std::uint16_t> healthy;
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  std::shared_ptr<ShellContext> context;

  // `with_inputs`: the guards ask the test's set of healthy ports; without, the status watch's
  // reading in the context, which nothing has written yet.
  explicit GuardedShell(bool with_inputs = true) {
    AppBuilder builder;
    window_core::page_record_plugin(builder, clock);
    auto built = builder.build(backend);
    EXPECT_TRUE(built.has_value());
    app = *built;
    ShellContextOptions options;
    if (with_inputs) options.ui_port_healthy = [this](std::uint16_t port) { return healthy.contains(port); };
    context = make_shell_context(state, std::move(options)).value();
    app->start({});
    create_shell_windows(*context, *app, WindowPlan{"", "", false});
  }
  // The phase as the port watch leaves it after a trusted gate answer now.
  void answer(GatePhase phase) {
    std::scoped_lock lock(state->last_phase_mutex, state->last_gate_answer_at_mutex);
    state->last_phase = std::move(phase);
    state->last_gate_answer_at = clock.monotonic_now();
  }
  bool go(const char* label, const char* url) { return backend->request_navigation(label, url); }
};

TEST(NavigationGuards, ShellWindowsFollowTheirGuards) {
  GuardedShell s;
  EXPECT_FALSE(s.go("main", "http://127.0.0.1:5173/"));
  s.healthy = {5173, 5174};
  EXPECT_TRUE(s.go("main", "http://127.0.0.1:5173/"));
  EXPECT_FALSE(s.go("main", "http://127.0.0.1:5176/"));
  EXPECT_FALSE(s.go("main", "http://localhost:5173/"));
  EXPECT_FALSE(s.go("main", "https://127.0.0.1:5173/"));
  EXPECT_FALSE(s.go("mic-indicator", "https://example.com/"));
  EXPECT_FALSE(s.go("main", "not a url"));

  s.answer(GatePhase::phase_text("background"));
  EXPECT_FALSE(s.go("wizard", "http://127.0.0.1:5174/"));
  s.answer(GatePhase::done());
  EXPECT_TRUE(s.go("wizard", "http://127.0.0.1:5174/"));
  EXPECT_FALSE(s.go("wizard", "http://127.0.0.1:5175/"));  // not healthy
  // The wizard believes "done" for 10 s after the answer, not longer.
  s.clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(s.go("wizard", "http://127.0.0.1:5174/"));
  s.clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(s.go("wizard", "http://127.0.0.1:5174/"));

  for (const char* label : {"main", "wizard", "mic-indicator"}) {
    for (const char* url : {"about:blank", "vostr://localhost/loading.html"}) {
      EXPECT_TRUE(s.go(label, url)) << label << " " << url;
    }
    for (const char* url : {"http://vostr.localhost/wizard.html", "https://vostr.localhost/wizard.html",
                            "http://vostr.localhost:18123/wizard.html"}) {
      EXPECT_FALSE(s.go(label, url)) << label << " " << url;
    }
  }
}

TEST(NavigationGuards, WithoutHealthOrPhaseNoLoopbackPageLoads) {
  GuardedShell s(/*with_inputs=*/false);
  EXPECT_FALSE(s.go("main", "http://127.0.0.1:5173/"));
  EXPECT_FALSE(s.go("wizard", "http://127.0.0.1:5174/"));
  EXPECT_TRUE(s.go("wizard", "vostr://localhost/wizard.html"));
}

TEST(NavigationGuards, TheInterfacesHealthComesFromTheStatusWatch) {
  GuardedShell s(/*with_inputs=*/false);
  EXPECT_FALSE(s.go("main", "http://127.0.0.1:5173/"));
  // What a pass of the status watch writes from the runtime's answer.
  auto answer = common::read_json_strict(
      R"({"services":{"assistant-ui":{"healthy":true},"control-center":{"healthy":false},"accounts-ui":{"healthy":true}}})");
  ASSERT_TRUE(answer.has_value());
  read_ui_service_health(*answer, s.context->ui_health);
  EXPECT_TRUE(s.go("main", "http://127.0.0.1:5173/"));
  EXPECT_FALSE(s.go("main", "http://127.0.0.1:5174/"));
  EXPECT_TRUE(s.go("main", "http://127.0.0.1:5175/login"));
  // The next pass without an answer takes it back.
  read_ui_service_health(common::Json(), s.context->ui_health);
  EXPECT_FALSE(s.go("main", "http://127.0.0.1:5173/"));
}

TEST(NavigationGuards, NewWindowRequestsNeverOpenAWebViewWindow) {
  GuardedShell s;
  const auto before = s.app->window_labels();
  for (const char* label : {"main", "wizard", "mic-indicator"}) {
    for (const char* url : {"https://example.com/", "http://127.0.0.1:5173/", "vostr://localhost/loading.html"}) {
      s.backend->request_new_window(label, url);
    }
  }
  EXPECT_EQ(s.app->window_labels(), before);
}

}  // namespace
}  // namespace vostrel::shell
