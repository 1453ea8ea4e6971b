/*
 * Chooses which shell window comes forward and builds, hides or destroys windows. The functions
 * that change windows may be called from any thread: off the event loop they post a call to
 * themselves and return, on it they run through, so the window work stays on one thread. To show a
 * window, gate_state_snapshot reads the setup phase, resolve_window_label turns the wanted label
 * into the permitted one, and show_window_by_label acts on it. lock_shell_windows and
 * apply_window_route take windows away again. The remembered request, the wizard flags and the
 * interface's open time are shared through the context.
 */
#include "shell/windows/window_routing.hpp"

#include <future>

#include "common/event_log.hpp"
#include "common/url.hpp"
#include "platform/app/window_fit.hpp"
#include "shell/run_events.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/watch/quick_unlock.hpp"
#include "shell/watch/ui_service_health.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/shell_windows.hpp"
#include "shell/windows/ui_gate_windows.hpp"
#include "sidecar/gate_script.hpp"
#include "window_core/window_build.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;
using platform::app::Window;

const std::string kMain(kMainLabel);
const std::string kWizard(kWizardLabel);
const std::string kDashboard(kDashboardLabel);

// The one text phase with its own treatment: requests are remembered and a quick unlock is
// started, where other text phases just lead to the wizard.
bool is_background(const GatePhase& phase) {
  return phase.kind == GatePhase::Kind::text && phase.text == kBackgroundPhase;
}

// Runs the body on the event loop: at once there, posted from any other thread (a post after the
// loop has ended, or whose application is gone by its turn, is dropped). The body gets the
// application on the loop; the queued post does not keep it alive.
template <class Body>
bool on_event_loop(const App& app, Body body) {
  // True tells the caller to carry on with its own code; the body is then dropped unused. After a
  // post the caller gets false and must return, and the posted body calls the same function again,
  // which ends up here.
  if (app.on_main_thread()) return true;
  (void)app.post_to_app(std::move(body));
  return false;
}

// Asks the event loop and waits for its answer; the default when the loop has ended.
template <class T, class Question>
T ask_event_loop(const App& app, Question question, T otherwise) {
  // Waiting on the loop's own thread would deadlock, since the posted question could not run until
  // the wait was over.
  if (app.on_main_thread()) return question(app);
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  // A refused post gives the default at once, without waiting.
  if (!app.post_to_app([promise, question](const App& on_loop) { promise->set_value(question(on_loop)); }))
    return otherwise;
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the loop ended before it asked
    return otherwise;
  }
}

// Unminimize, show and focus, each sent even when an earlier one failed.
void bring_forward(const Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

// A minimized wizard counts as on screen. A missing window, or questions that fail, count as not.
bool wizard_on_screen(const App& app) {
  if (!app.window(kWizard)) return false;
  return app.window_is_visible(kWizard).value_or(false) || app.window_is_minimized(kWizard).value_or(false);
}

// Clears the status watch's wizard decision when it had run; answers whether it had.
bool clear_wizard_hidden_after_setup(ShellFlags& flags) {
  // The customer's flag is cleared even when the other was not set. The exchange reads and clears
  // in one step, so one setting of the flag is reported as true once.
  flags.wizard_opened_by_customer = false;
  return flags.wizard_hidden_after_setup.exchange(false);
}

// The dashboard can be destroyed because dashboard_step builds it again when needed. Main is only
// hidden: nothing in the routing builds it, and show_window_by_label needs it to exist.
void destroy_dashboard(const App& app) {
  if (auto dashboard = app.window(kDashboard)) (void)dashboard->destroy();
}

void hide_main(const App& app) {
  if (auto main = app.window(kMain)) window_core::forget_and_hide_window(app, *main);
}

// Sets up the whole configuration before the build. Both handlers get a shared pointer to the
// context, so it lives at least as long as they do.
void build_dashboard(ShellContext& context, const App& app) {
  platform::app::WindowConfig config;
  config.label = kDashboard;
  config.url = std::string(kDashboardUrl);
  config.title = std::string(kDashboardTitle);
  const auto fit = platform::app::fit_window_to_monitor(app, kDashboardWant.width, kDashboardWant.height);
  config.inner_size = fit.size;
  config.position = fit.position;
  // A fresh copy of the page gate script for each dashboard build.
  config.init_scripts = {sidecar::build_gate_script()};
  config.on_navigation = window_navigation_guard(context.shared_from_this());
  config.on_new_window = dashboard_new_window(context.shared_from_this());
  // A failed build logs nothing and shows nothing.
  (void)window_core::build_window_timed(app, kDashboard, std::move(config), true);
}

// The dashboard comes up only in the done phase. An existing one is shown without asking after its
// server; a new one is built only when the control centre's port is healthy, and otherwise main is
// shown in its place.
void dashboard_step(ShellContext& context, const App& app) {
  const GatePhase phase = gate_state_snapshot(context, app);
  if (phase.kind != GatePhase::Kind::done) {
    show_window_by_label(context, app, kDashboard);  // main or the wizard, by the table
    return;
  }
  if (app.window(kDashboard)) {
    show_window_by_label(context, app, kDashboard);
  } else if (ui_port_healthy(context.ui_health, kControlCenterPort)) {
    build_dashboard(context, app);
  } else {
    show_window_by_label(context, app, kMain);
  }
}

}  // namespace

// Takes and clears under one lock, so a remembered request is handed out once even if two callers
// come together.
std::optional<std::string> take_remembered_window_request(ShellContext& context) {
  std::lock_guard lock(context.routing.remembered_mutex);
  return std::exchange(context.routing.remembered_window_request, std::nullopt);
}

GatePhase gate_state_snapshot(ShellContext& context, const App& app) {
  return gate_state_snapshot(*context.state, window_core::window_timing_clock(app));
}

// Turns the stored phase into one that can be acted on. Done holds only while the last answer is
// no older than kDoneTrustedFor, the limit included; with an older answer, or no recorded time, it
// becomes none. A text phase is returned at any age, so a locked state does not lapse by itself.
GatePhase gate_state_snapshot(ShellState& state, const common::Clock& clock) {
  std::optional<std::chrono::nanoseconds> age;
  {
    // The two locks are taken one after the other, never nested. A phase that arrives between them
    // is judged by the time read before it.
    std::lock_guard lock(state.last_gate_answer_at_mutex);
    if (state.last_gate_answer_at) age = clock.monotonic_now() - *state.last_gate_answer_at;
  }
  GatePhase phase;
  {
    std::lock_guard lock(state.last_phase_mutex);
    phase = state.last_phase;
  }
  switch (phase.kind) {
    case GatePhase::Kind::none: return {};
    case GatePhase::Kind::done: return age && *age <= kDoneTrustedFor ? GatePhase::done() : GatePhase{};
    case GatePhase::Kind::text: return phase;
  }
  return {};
}

// Only main and dashboard are redirected; other labels come back unchanged. "dashboard" gives the
// dashboard when done, the wizard for a text phase and, with no phase, main. In that last case a
// main window already on a loopback interface gives the wizard instead, so that interface is not
// brought forward while the phase is unknown.
std::string resolve_window_label(std::string_view label, const GatePhase& phase, bool main_on_loopback) {
  if (label != kMainLabel && label != kDashboardLabel) return std::string(label);
  switch (phase.kind) {
    case GatePhase::Kind::none: return main_on_loopback ? kWizard : kMain;
    case GatePhase::Kind::done: return std::string(label);
    case GatePhase::Kind::text: return kWizard;
  }
  return std::string(label);
}

// From another thread this returns before anything is shown, so a caller cannot count on the
// window being up. The posted call keeps its own copy of the label and shares the context.
void show_window_by_label(ShellContext& context, const App& app, const std::string& label) {
  if (!on_event_loop(app, [context = context.shared_from_this(), label](const App& on_loop) {
        show_window_by_label(*context, on_loop, label);
      }))
    return;
  const GatePhase phase = gate_state_snapshot(context, app);
  const bool main_on_loopback = is_local_ui_url(window_core::window_page_url(app, kMain));
  const std::string target = resolve_window_label(label, phase, main_on_loopback);
  // Comes before the window is looked up, so the open time starts afresh even when there is no
  // window to show.
  reset_ui_visible_since(context);
  auto window = app.window(target);
  if (!window) return;  // nothing is built here
  window_core::schedule_window_navigation(app, *window);
  // The wizard is sent back to its own page before it comes forward, not after.
  if (target == kWizard) ensure_wizard_page(app);
  bring_forward(*window);
}

void show_window_user_request(ShellContext& context, const App& app, const std::string& label) {
  if (!on_event_loop(app, [context = context.shared_from_this(), label](const App& on_loop) {
        show_window_user_request(*context, on_loop, label);
      }))
    return;
  // Must precede the show, after which the wizard would already be on screen. It is set only when
  // the wizard itself was asked for; a request for main that ends at the wizard leaves it alone.
  if (label == kWizard && app.window(kWizard) && !wizard_on_screen(app)) context.flags.wizard_opened_by_customer = true;
  show_window_by_label(context, app, label);
}

// Entry point for a request that may need the dashboard built; the show functions build nothing. A
// request for the wizard is neither remembered nor followed by a quick unlock.
void open_window_by_label(ShellContext& context, const App& app, const std::string& label) {
  if (!on_event_loop(app, [context = context.shared_from_this(), label](const App& on_loop) {
        open_window_by_label(*context, on_loop, label);
      }))
    return;
  if (label == kWizard) {
    show_window_user_request(context, app, kWizard);
    return;
  }
  const GatePhase phase = gate_state_snapshot(context, app);
  if (is_background(phase)) {
    {
      // The lock covers the assignment alone and is released before any window work.
      std::lock_guard lock(context.routing.remembered_mutex);
      context.routing.remembered_window_request = label;  // a later request replaces an earlier one
    }
    // Asked before the steps below bring the wizard up, as afterwards it would count as on screen.
    if (!wizard_on_screen(app) && context.flags.wizard_hidden_after_setup.load()) {
      if (clear_wizard_hidden_after_setup(context.flags)) common::log_event(kLogWizardForQuickUnlock);
    }
    if (label == kDashboard) dashboard_step(context, app);
    else show_window_user_request(context, app, label);
    // Comes last, so the request is already remembered and the wizard has been asked to show when
    // the unlock begins.
    start_quick_unlock(context, app);
    return;
  }
  if (label == kDashboard) dashboard_step(context, app);
  else show_window_user_request(context, app, label);
}

// Goes by the phase passed in, not by a fresh snapshot. In the background phase the remembered
// request survives; in any other it is dropped, so a later unlock does not open a window asked for
// before the lock.
void lock_shell_windows(ShellContext& context, const App& app, const GatePhase& phase) {
  if (!on_event_loop(app, [context = context.shared_from_this(), phase](const App& on_loop) {
        lock_shell_windows(*context, on_loop, phase);
      }))
    return;
  if (is_background(phase)) {
    // The account runs on: the product windows go, the wizard stays where it was.
    destroy_dashboard(app);
    hide_main(app);
    ensure_wizard_page(app);
    return;
  }
  {
    std::lock_guard lock(context.routing.remembered_mutex);
    context.routing.remembered_window_request.reset();
  }
  if (context.flags.wizard_hidden_after_setup.load() && clear_wizard_hidden_after_setup(context.flags))
    common::log_event(kLogWizardLockedAfterSetup);
  destroy_dashboard(app);
  hide_main(app);
  // The wizard's label passes resolve_window_label unchanged, so this shows the wizard whatever
  // the stored phase says by now.
  show_window_by_label(context, app, kWizard);
}

// Unlike lock_shell_windows this hides the dashboard without destroying it, looks at no phase and
// brings nothing forward. A wizard that is not on a loopback interface is left as it is.
void apply_window_route(ShellContext& context, const App& app) {
  if (!on_event_loop(
          app, [context = context.shared_from_this()](const App& on_loop) { apply_window_route(*context, on_loop); }))
    return;
  if (auto main = app.window(kMain)) window_core::forget_and_hide_window(app, *main);
  if (auto dashboard = app.window(kDashboard)) window_core::forget_and_hide_window(app, *dashboard);
  if (auto wizard = app.window(kWizard); wizard && is_local_ui_url(window_core::window_page_url(app, kWizard))) {
    window_core::forget_and_hide_window(app, *wizard);
    ensure_wizard_page(app);
  }
  reset_ui_visible_since(context);
  report_windows_hidden(context, app);
}

// Navigates only when the recorded path is something other than "/wizard.html", so a wizard
// already there is not reloaded and keeps what its page holds. With no window or no recorded page
// it does nothing.
void ensure_wizard_page(const App& app) {
  if (!on_event_loop(app, [](const App& on_loop) { ensure_wizard_page(on_loop); })) return;
  auto wizard = app.window(kWizard);
  if (!wizard) return;
  auto page = window_core::window_page_url(app, kWizard);
  if (!page || page->pathname == "/" + std::string(kWizardPage)) return;
  (void)wizard->navigate(platform::app::own_page_url(kWizardPage));
}

// This is the same open time that ui_gate_hooks passes to the activity decision after each round,
// so a reset here restarts that count.
void reset_ui_visible_since(ShellContext& context) { sidecar::reset_ui_open_since(*context.open_since); }

void open_routed_window_task(ShellContext& context, const App& app, const std::string& label) {
  open_window_by_label(context, app, label);
}
void show_wizard_task(ShellContext& context, const App& app) { show_window_by_label(context, app, kWizard); }
// The task that the UI activity check posts from its own thread when it finds the interface idle.
void route_window_task(ShellContext& context, const App& app) { apply_window_route(context, app); }

// The answers are gathered in one turn of the loop, so they belong together. Off the loop the
// caller waits for them; a failed question counts as false, and a missing window gives no record.
std::optional<WindowVisibility> window_visibility_record(const App& app, const std::string& label) {
  return ask_event_loop<std::optional<WindowVisibility>>(
      app,
      [label](const App& app) -> std::optional<WindowVisibility> {
        if (!app.window(label)) return std::nullopt;
        return WindowVisibility{
            .label = label,
            .visible = app.window_is_visible(label).value_or(false),
            .minimized = app.window_is_minimized(label).value_or(false),
            .shows_loopback_page = label == kWizard && is_local_ui_url(window_core::window_page_url(app, kWizard)),
        };
      },
      std::nullopt);
}

// Asks label by label, so off the loop each costs a wait and two records may come from different
// moments. Missing windows are left out: match results by label, not by position.
std::vector<WindowVisibility> window_states_by_label(const App& app, const std::vector<std::string>& labels) {
  std::vector<WindowVisibility> records;
  for (const auto& label : labels)
    if (auto record = window_visibility_record(app, label)) records.push_back(std::move(*record));
  return records;
}

std::optional<LoopbackWindow> loopback_ui_window(const App& app, const std::string& label) {
  auto page = window_core::window_page_url(app, label);
  if (!page || page->scheme() != "http" || page->hostname != kLoopbackHost || page->port.empty()) return std::nullopt;
  auto port = page->port_or_default();
  if (!port) return std::nullopt;
  return LoopbackWindow{label, *port};
}

}  // namespace vostrel::shell
