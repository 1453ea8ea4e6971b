// The run events on the headless backend against the stand-in setup service: close requests hide
// and may report, the report switches a fresh "done" to "background", one report runs at a time
// and gives up after its attempts; a second start goes through routing.
#include <gtest/gtest.h>

#include "shell/windows/routing_fixture.hpp"
#include "sidecar/signed/stand_in.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using test::RoutedShell;

const std::string kSecret(64, 'b');

// Counts the journal entries for the hidden-window path whose verdict is "ok". An entry that lacks
// either key reads as an empty string and is passed over instead of throwing.
std::size_t hidden_reports(const vostrel::test::StandInSetupService& service) {
  std::size_t n = 0;
  for (const auto& entry : service.journal())
    if (entry.value("path", "") == "/api/window-hidden" && entry.value("verdict", "") == "ok") ++n;
  return n;
}

// A shell whose reports go to the stand-in.
struct ReportingShell : RoutedShell {
  vostrel::test::StandInSetupService service;
  HiddenWindowReports* reports = &context->reports;

  // The base is built first, so `context` and `state` already exist when `reports` is initialised
  // and this body runs. Secret and port must both be set before a window is closed, because a
  // close may start a report.
  explicit ReportingShell(const common::Json& scenario) : service(kSecret, scenario) {
    state->sidecar.wizard_secret = kSecret;
    reports->port = service.port();
  }
};

common::Json answers_background() { return {{"port", 0}, {"lock_on_window_hidden", "background"}}; }

TEST(ShellRunEvents, ClosingAWindowReportsOnlyWhenNoProductWindowIsLeft) {
  // `reports` is the expected result twice over: one accepted journal entry and a stored phase of
  // "background", or no entry and a phase still at "done". The two wizard rows differ only in the
  // page shown, so they prove that the wizard counts as a product window on an interface page but
  // not on its own.
  const struct {
    const char* name;
    const char* close;
    bool dashboard_visible;
    bool wizard_on_interface;
    bool reports;
  } cases[] = {
      {"main while the dashboard shows", "main", true, false, false},
      {"main, the last one", "main", false, false, true},
      {"the wizard on its own page, nothing else on screen", "wizard", false, false, false},
      {"the wizard on an interface page, the last one", "wizard", false, true, true},
      {"main while the wizard shows an interface page", "main", false, true, false},
      {"the microphone badge", "mic-indicator", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportingShell s(answers_background());
    s.set_healthy({5173, 5174});
    s.answer(GatePhase::done());
    if (c.dashboard_visible) {
      open_window_by_label(*s.context, *s.app, "dashboard");
      ASSERT_TRUE(s.backend->load_page("dashboard", "http://127.0.0.1:5174/"));
    }
    if (c.wizard_on_interface) {
      ASSERT_TRUE(s.backend->load_page("wizard", "http://127.0.0.1:5173/"));
    }
    // The wizard is put away unless the case closes it or needs it on an interface page. For
    // "main, the last one" this leaves no dashboard and no wizard, so closing main must produce
    // the report.
    if (std::string(c.close) != "wizard" && !c.wizard_on_interface) {
      ASSERT_TRUE(s.app->window("wizard")->hide());
    }
    if (std::string(c.close) == "wizard") {
      ASSERT_TRUE(s.app->window("main")->hide());
    }

    EXPECT_FALSE(s.backend->request_close(c.close));
    EXPECT_FALSE(s.window(c.close).visible);
    EXPECT_TRUE(window_core::window_record(*s.app, c.close)) << "the record stays";
    // Wait before counting: an early look could find zero entries merely because a report was
    // still on its way.
    ASSERT_TRUE(s.reports->wait_until_idle(30s));
    EXPECT_EQ(hidden_reports(s.service), c.reports ? 1u : 0u);
    EXPECT_EQ(s.stored_phase(), c.reports ? GatePhase::phase_text("background") : GatePhase::done());
  }
}

TEST(ShellRunEvents, ClosingTheLastWindowWhileDoneSwitchesToBackgroundAtOnce) {
  ReportingShell s(answers_background());
  s.set_healthy({5174});
  s.answer(GatePhase::done());
  open_window_by_label(*s.context, *s.app, "dashboard");
  ASSERT_TRUE(s.backend->load_page("dashboard", "http://127.0.0.1:5174/"));
  ASSERT_TRUE(s.app->window("main")->hide());
  ASSERT_TRUE(s.app->window("wizard")->hide());

  // The counter is compared with this starting value, so whatever the set-up above has counted
  // does not matter. The close adds one at once and the finished report adds the second.
  const auto events_before = s.reports->events.load();
  EXPECT_FALSE(s.backend->request_close("dashboard"));
  // Before the report has said a word: the phase, the dashboard and the counters.
  EXPECT_EQ(s.stored_phase(), GatePhase::phase_text("background"));
  // Unlike main and the wizard, which are hidden and keep their window, the dashboard is really
  // destroyed by its close.
  EXPECT_TRUE(s.window("dashboard").destroyed);
  EXPECT_EQ(s.reports->events.load(), events_before + 1);
  ASSERT_TRUE(s.reports->wait_until_idle(30s));
  EXPECT_EQ(hidden_reports(s.service), 1u);
  EXPECT_EQ(s.reports->pending.load(), 0u);
  EXPECT_EQ(s.reports->events.load(), events_before + 2) << "the finished report counts too";
}

TEST(ShellRunEvents, OneReportAtATimeAndEachGivesUp) {
  // The service keeps saying "done": each report stops after its attempts. The clock is stepped by
  // hand, so a second request arrives while the first report waits between attempts.
  common::FakeClock& stepped = vostrel::test::lasting_fake_clock(std::chrono::system_clock::now(), false);
  ReportingShell s(common::Json{{"port", 0}});
  s.reports->clock = &stepped;
  s.answer(GatePhase::phase_text("locked"));
  report_windows_hidden(*s.context, *s.app);
  stepped.wait_for_sleepers(1);  // the first attempt was answered "done"; the report pauses
  EXPECT_EQ(s.reports->pending.load(), 1u);
  // Two more requests arrive during the pause. Together they earn one further run, not two, which
  // is why the total at the end is twice the attempt limit and not three times.
  report_windows_hidden(*s.context, *s.app);
  report_windows_hidden(*s.context, *s.app);
  EXPECT_EQ(s.reports->pending.load(), 1u) << "the running report goes again; none piles up beside it";
  EXPECT_EQ(s.stored_phase(), GatePhase::phase_text("locked")) << "only a done marker is switched";

  std::atomic<bool> idle{false};
  // Time moves by one pause only while something sleeps on the clock; otherwise the thread yields.
  // Each step therefore releases a waiting report, and no real pause is spent.
  std::thread stepper([&] {
    while (!idle) {
      if (stepped.sleepers() > 0) stepped.advance(kReportPause);
      else std::this_thread::yield();
    }
  });
  const bool settled = s.reports->wait_until_idle(60s);
  // The flag ends the stepper's loop, so it must be set before the join. Both come before the
  // check of `settled`, because a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  idle = true;
  stepper.join();
  ASSERT_TRUE(settled);
  EXPECT_EQ(hidden_reports(s.service), 2 * kReportAttempts) << "the first report and one more, each bounded";
  EXPECT_EQ(s.reports->pending.load(), 0u);
}

TEST(ShellRunEvents, TheSecondStartCallbackGoesThroughRouting) {
  // An unknown phase and "done" both lead to main; "locked" leads to the wizard.
  const struct {
    GatePhase phase;
    const char* forward;
  } cases[] = {
      {GatePhase{}, "main"},
      {GatePhase::done(), "main"},
      {GatePhase::phase_text("locked"), "wizard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase.text);
    RoutedShell s;
    s.answer(c.phase);
    ASSERT_TRUE(s.app->window("main")->hide());
    ASSERT_TRUE(s.app->window("wizard")->hide());
    // Only the difference is checked, since building the fixture may already have brought windows
    // forward. With "locked", main must gain 0 and the wizard 1, so a route that raised both
    // windows would fail.
    const long main_before = s.forward_count("main"), wizard_before = s.forward_count("wizard");
    on_second_start_shell(*s.context, *s.app, {"vostrel", "--anything"}, "/");
    EXPECT_EQ(s.forward_count("main") - main_before, std::string(c.forward) == "main" ? 1 : 0);
    EXPECT_EQ(s.forward_count("wizard") - wizard_before, std::string(c.forward) == "wizard" ? 1 : 0);
    EXPECT_TRUE(s.window(c.forward).visible);
  }
}

TEST(ShellRunEvents, EachShellReportsThroughTheContextItWasHanded) {
  // Two shells in one process: the close in the first reaches its own context and service only.
  ReportingShell first(answers_background());
  RoutedShell second;
  // The cast gives both list elements the type RoutedShell*, without which the loop's list could
  // not be deduced. Hiding the wizard in each shell leaves main as the window whose close triggers
  // the report.
  for (RoutedShell* s : {static_cast<RoutedShell*>(&first), &second}) {
    s->answer(GatePhase::done());
    ASSERT_TRUE(s->app->window("wizard")->hide());
  }
  EXPECT_FALSE(first.backend->request_close("main"));
  ASSERT_TRUE(first.reports->wait_until_idle(30s));
  EXPECT_EQ(hidden_reports(first.service), 1u);
  EXPECT_EQ(first.stored_phase(), GatePhase::phase_text("background"));
  // The second shell began in the same "done" state, so a report sent through anything shared
  // between the shells would show up here as a changed phase or a counted event.
  EXPECT_EQ(second.stored_phase(), GatePhase::done());
  EXPECT_EQ(second.context->reports.events.load(), 0u);
}

}  // namespace
}  // namespace vostrel::shell
