// Window routing by label on the headless backend: which window a request brings forward for the
// phase and its age, the dashboard built on demand, the remembered request, the lock arrangement
// and the wizard's page.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "shell/windows/routing_fixture.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using test::RoutedShell;

// Only these three windows are counted, so came_forward is blind to others such as mic-indicator;
// a test about other labels has to compare the backend's number of windows as well.
const std::vector<std::string> kProductLabels = {"main", "wizard", "dashboard"};

// Reads the counters as they stand. Take the snapshot after the setup steps and right before the
// call under test, or a window that the setup brought forward is charged to that call.
std::map<std::string, long> forward_counts(const RoutedShell& s) {
  std::map<std::string, long> counts;
  for (const auto& label : kProductLabels) counts[label] = s.forward_count(label);
  return counts;
}

// The one window that came forward since `before`, or "" (none) or "several".
std::string came_forward(const RoutedShell& s, const std::map<std::string, long>& before) {
  std::string which;
  for (const auto& label : kProductLabels) {
    if (s.forward_count(label) == before.at(label)) continue;
    // Expecting "main" therefore also proves that main came forward exactly once. If main goes
    // from 1 to 2 and wizard from 2 to 3, main is noted first and wizard then gives "several"; if
    // main alone goes from 1 to 3, that gives "several" at once.
    if (!which.empty() || s.forward_count(label) != before.at(label) + 1) return "several";
    which = label;
  }
  return which;
}

// A pure function of three inputs, so no shell is needed. For main and dashboard the done marker
// gives the label itself, a text gives the wizard, and the default phase gives main, or the wizard
// when main is on a loopback page. Other labels come back unchanged.
TEST(WindowRouting, ResolvesTheLabelByThePhase) {
  const struct {
    const char* label;
    GatePhase phase;
    bool main_on_loopback;
    const char* target;
  } cases[] = {
      {"main", GatePhase{}, false, "main"},
      {"main", GatePhase{}, true, "wizard"},
      {"dashboard", GatePhase{}, false, "main"},
      {"dashboard", GatePhase{}, true, "wizard"},
      {"main", GatePhase::done(), true, "main"},
      {"dashboard", GatePhase::done(), false, "dashboard"},
      {"main", GatePhase::phase_text("locked"), false, "wizard"},
      {"dashboard", GatePhase::phase_text("background"), false, "wizard"},
      {"main", GatePhase::phase_text("done"), false, "wizard"},  // a text is never the done marker
      {"wizard", GatePhase::phase_text("locked"), true, "wizard"},
      {"Main", GatePhase{}, true, "Main"},  // labels compare as exact bytes
      {"mic-indicator", GatePhase::done(), true, "mic-indicator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " / " + c.phase.text);
    EXPECT_EQ(resolve_window_label(c.label, c.phase, c.main_on_loopback), c.target);
  }
}

TEST(WindowRouting, DoneIsTrustedForTenSecondsAndATextForAnyTime) {
  RoutedShell s;
  // Before the first answer the snapshot is the default phase, the same value that an expired done
  // falls back to below.
  EXPECT_EQ(gate_state_snapshot(*s.context, *s.app), GatePhase{});
  s.answer(GatePhase::done());
  const struct {
    std::chrono::nanoseconds after;
    GatePhase seen;
  } steps[] = {{0s, GatePhase::done()}, {10s, GatePhase::done()}, {1ns, GatePhase{}}};
  // The advances add up on one clock, so the order of the rows matters: the snapshot is read at 0
  // s, at 10 s and at 10 s plus 1 ns after the answer. The limit itself still counts as done.
  for (const auto& step : steps) {
    s.clock.advance(step.after);
    EXPECT_EQ(gate_state_snapshot(*s.context, *s.app), step.seen);
  }
  s.answer(GatePhase::phase_text("locked"));
  // An hour is far past the ten seconds that end a done, which shows that a text has no such
  // limit.
  s.clock.advance(1h);
  EXPECT_EQ(gate_state_snapshot(*s.context, *s.app), GatePhase::phase_text("locked"));
  {
    // A done marker without the instant of its answer is not believed.
    std::scoped_lock lock(s.state->last_phase_mutex, s.state->last_gate_answer_at_mutex);
    // Written straight into the state to get a done without a time. Both mutexes are held for the
    // pair of writes, and the block ends before the snapshot is read, so that call runs without
    // them held.
    s.state->last_phase = GatePhase::done();
    s.state->last_gate_answer_at.reset();
  }
  EXPECT_EQ(gate_state_snapshot(*s.context, *s.app), GatePhase{});
  // No shell state, no context: the shell does not start with routing that cannot know the phase.
  auto without_state = make_shell_context(nullptr);
  ASSERT_FALSE(without_state);
  EXPECT_EQ(without_state.error(), kMsgContextWithoutState);
}

// Three inputs meet here. A done of up to 10 s routes to the dashboard, which is built only while
// its port is healthy; otherwise main comes forward. At 11 s the phase is back to the default, and
// then the page in main decides between main and the wizard.
TEST(WindowRouting, TrayDashboardFollowsTheAgeOfDoneAndTheInterfaceHealth) {
  const struct {
    const char* name;
    std::chrono::nanoseconds age;
    bool healthy;
    bool main_on_assistant;
    bool builds_dashboard;
    const char* forward;  // what comes forward at once ("" when the new dashboard shows later)
  } cases[] = {
      {"5 s after done, healthy", 5s, true, false, true, ""},
      {"exactly 10 s after done", 10s, true, false, true, ""},
      {"5 s after done, control center down", 5s, false, false, false, "main"},
      {"11 s after done", 11s, true, false, false, "main"},
      {"11 s after done, main on the assistant", 11s, true, true, false, "wizard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedShell s;
    std::set<std::uint16_t> healthy;
    if (c.main_on_assistant) healthy.insert(5173);
    // Port 5174 serves the dashboard and 5173 the page that main shows in the last row. That row
    // has both ports healthy and still gets the wizard, so health does not make up for an old
    // done.
    if (c.healthy) healthy.insert(5174);
    s.set_healthy(healthy);
    if (c.main_on_assistant) {
      ASSERT_TRUE(s.backend->load_page("main", "http://127.0.0.1:5173/"));
    }
    s.answer(GatePhase::done());
    // The clock moves after the answer and not again in this row, so both clicks see a done of
    // exactly this age.
    s.clock.advance(c.age);
    const auto before = forward_counts(s);
    s.click_tray("dashboard");
    EXPECT_EQ(came_forward(s, before), c.forward);
    EXPECT_EQ(s.exists("dashboard"), c.builds_dashboard);
    // What follows concerns a dashboard that was really built, which is the case in the first two
    // rows.
    if (!c.builds_dashboard) continue;
    const auto dashboard = s.window("dashboard");
    EXPECT_EQ(dashboard.desc.url, "http://127.0.0.1:5174/");
    EXPECT_EQ(dashboard.desc.title, "Vostrel dashboard");
    EXPECT_EQ(dashboard.desc.inner_size, (platform::app::LogicalSize{1280, 800}));
    EXPECT_EQ(dashboard.desc.position, (platform::app::LogicalPosition{320, 100}));
    EXPECT_FALSE(dashboard.visible) << "shown once its page has loaded";
    // The load is what makes the new window visible; until then the click has brought nothing
    // forward.
    ASSERT_TRUE(s.backend->load_page("dashboard", "http://127.0.0.1:5174/"));
    EXPECT_TRUE(s.window("dashboard").visible);
    // A second request brings the existing dashboard forward and builds nothing more.
    const auto again = forward_counts(s);
    s.click_tray("dashboard");
    EXPECT_EQ(came_forward(s, again), "dashboard");
  }
}

// Each pair of text and label gets its own shell. The dashboard's port is healthy, so it is the
// phase, and not a failed health test, that keeps the dashboard from being built.
TEST(WindowRouting, APhaseTextBringsTheWizardForMainAndDashboard) {
  for (const char* phase : {"locked", "unlocking", "signin"}) {
    for (const char* label : {"main", "dashboard"}) {
      SCOPED_TRACE(std::string(phase) + " " + label);
      RoutedShell s;
      s.set_healthy({5174});
      s.answer(GatePhase::phase_text(phase));
      // Minimized first, to show that coming forward also restores the window.
      s.backend->minimize("wizard");
      const auto before = forward_counts(s);
      open_window_by_label(*s.context, *s.app, label);
      EXPECT_EQ(came_forward(s, before), "wizard");
      EXPECT_FALSE(s.window("wizard").minimized);
      EXPECT_FALSE(s.exists("dashboard"));
      // Unlike "background", these texts leave nothing behind to replay once the phase is done.
      EXPECT_EQ(take_remembered_window_request(*s.context), std::nullopt);
    }
  }
}

// One shell goes through the whole sequence, and each part starts from the remembered request and
// the phase that the part before it left.
TEST(WindowRouting, BackgroundRemembersTheRequestUntilThePhaseIsDone) {
  RoutedShell s;
  s.set_healthy({5174});
  s.answer(GatePhase::phase_text("background"));
  // The one pair of wizard flags, which the status watch sets.
  ShellFlags* routing = &s.context->flags;
  // The status watch had put the wizard away after setup.
  routing->wizard_hidden_after_setup = true;
  routing->wizard_opened_by_customer = true;
  ASSERT_TRUE(s.app->window("wizard")->hide());

  auto before = forward_counts(s);
  open_window_by_label(*s.context, *s.app, "dashboard");
  EXPECT_EQ(came_forward(s, before), "wizard");
  EXPECT_FALSE(s.exists("dashboard"));
  // Bringing the wizard forward in place of the dashboard clears both flags, which were set above
  // so that the change can be seen.
  EXPECT_FALSE(routing->wizard_hidden_after_setup);
  EXPECT_FALSE(routing->wizard_opened_by_customer);

  // A later request replaces the earlier one; taking it clears it.
  open_window_by_label(*s.context, *s.app, "main");
  // The dashboard request from above had not been taken yet, so getting "main" proves the
  // replacement, and the empty second take proves the clearing.
  EXPECT_EQ(take_remembered_window_request(*s.context), "main");
  EXPECT_EQ(take_remembered_window_request(*s.context), std::nullopt);

  // The port watch replays the request once the phase is done.
  open_window_by_label(*s.context, *s.app, "dashboard");
  // The order matters: the request must be made while the phase is still "background", because
  // with done it would open the dashboard directly and leave nothing to take.
  s.answer(GatePhase::done());
  auto label = take_remembered_window_request(*s.context);
  ASSERT_EQ(label, "dashboard");
  open_routed_window_task(*s.context, *s.app, *label);
  EXPECT_TRUE(s.exists("dashboard"));

  // A lock in another phase forgets a remembered request.
  s.answer(GatePhase::phase_text("background"));
  open_window_by_label(*s.context, *s.app, "main");
  // The new phase is handed over as an argument; the recorded answer is still "background" at this
  // point.
  lock_shell_windows(*s.context, *s.app, GatePhase::phase_text("locked"));
  EXPECT_EQ(take_remembered_window_request(*s.context), std::nullopt);
}

// Two conditions must hold together for a start: the phase text is "background" and the label is
// not the wizard. The other rows break one of them each and expect no start.
TEST(WindowRouting, AWindowOtherThanTheWizardAskedForInTheBackgroundStartsAQuickUnlock) {
  const struct {
    const char* label;
    GatePhase phase;
    int starts;
  } cases[] = {
      {"dashboard", GatePhase::phase_text("background"), 1},
      {"main", GatePhase::phase_text("background"), 1},
      {"wizard", GatePhase::phase_text("background"), 0},
      {"main", GatePhase::phase_text("locked"), 0},
      {"dashboard", GatePhase::done(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RoutedShell s;
    s.answer(c.phase);
    open_window_by_label(*s.context, *s.app, c.label);
    EXPECT_EQ(*s.quick_unlock_starts, c.starts);
    // A second ask while the first quick unlock runs starts none.
    open_window_by_label(*s.context, *s.app, c.label);
    // The counter is a running total, so a 1 after two asks means that the second added nothing,
    // and the rows that expect 0 stay at 0.
    EXPECT_EQ(*s.quick_unlock_starts, c.starts);
  }
}

// The flag is set only when the request finds the wizard hidden. A minimized wizard is not treated
// as hidden, so it comes forward without being noted.
TEST(WindowRouting, TheCustomerOpeningAHiddenWizardIsNoted) {
  const struct {
    const char* name;
    bool hidden;
    bool minimized;
    bool noted;
  } cases[] = {
      {"hidden", true, false, true},
      {"minimized", false, true, false},
      {"on screen", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedShell s;
    if (c.hidden) {
      ASSERT_TRUE(s.app->window("wizard")->hide());
    }
    if (c.minimized) s.backend->minimize("wizard");
    const auto before = forward_counts(s);
    open_window_by_label(*s.context, *s.app, "wizard");
    EXPECT_EQ(s.context->flags.wizard_opened_by_customer.load(), c.noted);
    EXPECT_EQ(came_forward(s, before), "wizard");
  }
}

// The setup makes each effect visible: a dashboard to destroy, and a wizard that is hidden and
// away from its own page. The two runs differ in the phase and in the starting value of the flag.
TEST(WindowRouting, LockArrangementDestroysTheDashboardAndPlacesTheWizard) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "background" : "locked");
    RoutedShell s;
    s.set_healthy({5173, 5174});
    s.answer(GatePhase::done());
    open_window_by_label(*s.context, *s.app, "dashboard");
    ASSERT_TRUE(s.backend->load_page("dashboard", "http://127.0.0.1:5174/"));
    ASSERT_TRUE(s.backend->load_page("wizard", "http://127.0.0.1:5173/"));
    ASSERT_TRUE(s.app->window("wizard")->hide());
    // In the "locked" run the flag starts as true and must be cleared; in the "background" run it
    // starts as false and must stay so.
    s.context->flags.wizard_hidden_after_setup = !background;

    // Taken after the loads and the hide, so the showing of the dashboard does not count as a
    // result of the lock.
    const auto before = forward_counts(s);
    const GatePhase phase = GatePhase::phase_text(background ? "background" : "locked");
    s.answer(phase);
    lock_shell_windows(*s.context, *s.app, phase);
    EXPECT_FALSE(s.exists("dashboard"));
    // The backend keeps the record of a destroyed window, so it can still be read here although
    // the app no longer finds the label.
    EXPECT_TRUE(s.window("dashboard").destroyed);
    EXPECT_FALSE(s.window("main").visible);
    EXPECT_EQ(s.window("wizard").url, "vostr://localhost/wizard.html") << "the wizard is back on its own page";
    // In the background the wizard stays where it was; a lock brings it forward.
    EXPECT_EQ(came_forward(s, before), background ? "" : "wizard");
    EXPECT_FALSE(s.context->flags.wizard_hidden_after_setup);

    // The next request in a done phase builds a new dashboard.
    s.answer(GatePhase::done());
    // The fresh done and the healthy 5174 are both needed here, as for a first dashboard.
    open_window_by_label(*s.context, *s.app, "dashboard");
    EXPECT_TRUE(s.exists("dashboard"));
  }
}

// Scheme and host play no part: wizard.html on the loopback address is left alone, while another
// path on either host leads back to the wizard's own page.
TEST(WindowRouting, EnsureWizardPageLooksAtThePathAlone) {
  const struct {
    const char* page;
    bool reloads;
  } cases[] = {
      {"vostr://localhost/wizard.html", false},
      {"http://127.0.0.1:5173/wizard.html", false},
      {"http://127.0.0.1:5173/", true},
      {"vostr://localhost/loading.html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    RoutedShell s;
    s.set_healthy({5173});
    s.answer(GatePhase::done());
    ASSERT_TRUE(s.backend->load_page("wizard", c.page));
    const auto ops = s.window("wizard").operations.size();
    ensure_wizard_page(*s.app);
    const auto after = s.window("wizard");
    // Both halves are needed. Without the growth of the list, an earlier navigation to the same
    // address at its end would pass for a new one.
    const bool navigated =
        after.operations.size() > ops && after.operations.back() == "navigate vostr://localhost/wizard.html";
    EXPECT_EQ(navigated, c.reloads);
  }
}

// Both entry points are tried with each label. With done the label is not redirected, so the
// request really reaches a window that does not exist.
TEST(WindowRouting, ARequestForAMissingWindowShowsAndBuildsNothing) {
  RoutedShell s;
  s.answer(GatePhase::done());
  const auto before = forward_counts(s);
  const auto windows = s.backend->windows().size();
  for (const char* label : {"memory-guide-chatgpt", "no-such-window"}) {
    open_window_by_label(*s.context, *s.app, label);
    show_window_by_label(*s.context, *s.app, label);
  }
  EXPECT_EQ(came_forward(s, before), "");
  EXPECT_EQ(s.backend->windows().size(), windows);
}

TEST(WindowRouting, CallsFromOtherThreadsRunOnTheEventLoop) {
  RoutedShell s;
  ASSERT_TRUE(s.app->window("main")->hide());
  const auto before = forward_counts(s);
  // The join returns although nobody has pumped the loop yet, so this call must hand its work over
  // and return; if it waited for the loop, the test would hang here.
  std::thread worker([&] { show_window_by_label(*s.context, *s.app, "main"); });
  worker.join();
  EXPECT_EQ(came_forward(s, before), "") << "nothing touched a window off the loop";
  s.backend->pump();
  EXPECT_EQ(came_forward(s, before), "main");

  // A reader on another thread waits for the loop's answer.
  auto record = std::async(std::launch::async, [&] { return window_visibility_record(*s.app, "wizard"); });
  while (record.wait_for(0s) != std::future_status::ready) s.backend->pump();
  // The future is ready by now, so get() does not block. Calling it without the pumping above
  // would deadlock, because this thread is also the loop that has to answer.
  EXPECT_EQ(record.get(), (WindowVisibility{"wizard", true, false, false}));
}

TEST(WindowRouting, WindowReaders) {
  RoutedShell s;
  s.set_healthy({5173, 5175});
  s.answer(GatePhase::done());
  ASSERT_TRUE(s.backend->load_page("wizard", "http://127.0.0.1:5175/x"));
  s.backend->minimize("main");
  // The result follows the order of the labels asked for, and the dashboard, which does not exist,
  // is left out instead of being reported as hidden. The three flags stand for visible, minimized
  // and showing a loopback page.
  EXPECT_EQ(window_states_by_label(*s.app, {"dashboard", "wizard", "main"}),
            (std::vector<WindowVisibility>{{"wizard", true, false, true}, {"main", true, true, false}}));
  ASSERT_TRUE(s.backend->load_page("main", "http://127.0.0.1:5173/"));
  EXPECT_EQ(window_visibility_record(*s.app, "main")->shows_loopback_page, false) << "only the wizard's page counts";

  // Unlike shows_loopback_page, this reader looks at the page of main too, and it gives the port
  // taken from the address.
  EXPECT_EQ(loopback_ui_window(*s.app, "main"), (LoopbackWindow{"main", 5173}));
  EXPECT_EQ(loopback_ui_window(*s.app, "wizard"), (LoopbackWindow{"wizard", 5175}));
  // A label without a loopback page and a label without a window give the same empty answer, so a
  // caller cannot tell them apart.
  EXPECT_EQ(loopback_ui_window(*s.app, "mic-indicator"), std::nullopt);
  EXPECT_EQ(loopback_ui_window(*s.app, "no-such-window"), std::nullopt);
}

}  // namespace
}  // namespace vostrel::shell
