#include "shell/run_events.hpp"

#include "common/thread.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/shell_windows.hpp"
#include "shell/windows/window_routing.hpp"
#include "sidecar/signed_client.hpp"
#include "window_core/window_build.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;

const std::string kMain(kMainLabel);
const std::string kWizard(kWizardLabel);
const std::string kDashboard(kDashboardLabel);

// The body of one report thread: reports, and again for each request that came while it ran.
void run_reports(const std::shared_ptr<ShellContext>& context, std::string wizard_secret, common::Clock* clock) {
  HiddenWindowReports* reports = &context->reports;
  const sidecar::ExchangeEnv env{.clock = clock, .status = &context->state->sidecar.setup_status};
  while (true) {
    (void)sidecar::post_until_settled(reports->port, wizard_secret, kWindowHiddenPath, kReportPause, kReportAttempts,
                                      env);
    std::lock_guard lock(reports->mutex);
    if (reports->again) {
      reports->again = false;
      continue;
    }
    reports->events += 1;
    reports->pending -= 1;
    reports->in_flight = false;
    reports->finished.notify_all();
    return;
  }
}

}  // namespace

void prepare_quit(ShellContext& context, const app::App& application) {
  // The update bookkeeping once per process (with a known phase), then every window hidden.
  if (context.state->update_road)
    context.state->update_road->settle_at_quit(gate_state_snapshot(context, application).kind != GatePhase::Kind::none);
  for (const auto& label : application.window_labels())
    if (auto window = application.window(label)) window_core::forget_and_hide_window(application, *window);
}

bool HiddenWindowReports::wait_until_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex);
  return finished.wait_for(lock, bound, [this] { return !in_flight; });
}

void on_second_start_shell(ShellContext& context, app::App& application, const std::vector<std::string>&,
                           const std::string&) {
  // The second start's command line and folder carry nothing the shell acts on.
  open_window_by_label(context, application, kMain);
}

void on_shell_run_event(ShellContext& context, app::App& application, app::RunEvent& event) {
  if (auto* close = std::get_if<app::WindowCloseRequested>(&event)) {
    // Closing a window never ends the shell: the window is hidden and its record kept.
    close->prevent();
    const std::string label = close->label;
    if (auto window = application.window(label)) window_core::forget_and_hide_window(application, *window);
    if (label == kMain || label == kDashboard) {
      check_last_window_hidden(context, application);
    } else if (label == kWizard && is_local_ui_url(window_core::window_page_url(application, kWizard))) {
      // Only a wizard that showed an interface page counts; on its own pages it is just hidden.
      check_last_window_hidden(context, application);
    }
    return;
  }
  if (std::holds_alternative<app::Exit>(event)) {
    prepare_quit(context, application);
    sidecar::stop_sidecar_for_quit(context.state->sidecar, window_core::window_timing_clock(application));
  }
}

void check_last_window_hidden(ShellContext& context, const app::App& application) {
  const auto records = window_states_by_label(application, {kMain, kDashboard, kWizard});
  for (const auto& record : records) {
    if (record.label == kMain && record.visible) return;
    if (record.label == kDashboard && record.visible) return;
    if (record.label == kWizard && record.visible && record.shows_loopback_page) return;
  }
  reset_ui_visible_since(context);
  report_windows_hidden(context, application);
}

void report_windows_hidden(ShellContext& context, const app::App& application) {
  ShellState& state = *context.state;
  HiddenWindowReports& reports = context.reports;
  bool start = false;
  {
    std::lock_guard lock(reports.mutex);
    if (reports.in_flight) {
      reports.again = true;  // the running report goes once more; none piles up beside it
    } else {
      reports.in_flight = true;
      reports.pending += 1;
      start = true;
    }
  }
  bool switched = false;
  {
    std::lock_guard lock(state.last_phase_mutex);
    if (state.last_phase.kind == GatePhase::Kind::done) {
      state.last_phase = GatePhase::phase_text(std::string(kBackgroundPhase));
      reports.events += 1;
      switched = true;
    }
  }
  if (switched) lock_shell_windows(context, application, GatePhase::phase_text(std::string(kBackgroundPhase)));
  if (!start) return;
  common::Clock* clock = reports.clock ? reports.clock : &window_core::window_timing_clock(application);
  common::spawn_detached("window-hidden", [context = context.shared_from_this(), secret = state.sidecar.wizard_secret,
                                           clock] { run_reports(context, secret, clock); });
}

}  // namespace vostrel::shell
