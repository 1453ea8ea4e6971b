#include "shell/windows/ui_gate_windows.hpp"

#include "common/thread.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/window_routing.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;

std::optional<std::uint16_t> loopback_port(const std::optional<common::Url>& url) {
  if (!url || url->scheme() != "http" || url->hostname != kLoopbackHost || url->port.empty()) return std::nullopt;
  return url->port_or_default();
}

// The setup service's phase is "done" and its answer is trusted still, on the worker's clock.
bool gate_phase_done(ShellState& state, const common::Clock& clock) {
  return gate_state_snapshot(state, clock).kind == GatePhase::Kind::done;
}

// One record per label whose window exists, in order; a question that fails counts as false.
// Unlike routing's window_states_by_label this asks the framework from the worker's own thread:
// the worker never waits for a busy event loop.
std::vector<sidecar::WindowVisibility> activity_window_states(const App& app, const std::vector<std::string>& labels) {
  std::vector<sidecar::WindowVisibility> states;
  for (const auto& label : labels) {
    // A label without a window has neither a visible nor a minimized answer.
    auto visible = app.window_is_visible(label);
    auto minimized = app.window_is_minimized(label);
    const bool exists =
        (visible && *visible) || (minimized && *minimized) || window_core::window_record(app, label).has_value();
    if (!exists) continue;
    states.push_back(
        {.label = label,
         .visible = visible.value_or(false),
         .minimized = minimized.value_or(false),
         .shows_loopback_ui = label == "wizard" && is_local_ui_url(window_core::window_page_url(app, label))});
  }
  return states;
}

}  // namespace

std::vector<sidecar::LoopbackUiWindow> collect_loopback_ui_windows(const App& app,
                                                                   const std::vector<std::string>& labels) {
  std::vector<sidecar::LoopbackUiWindow> windows;
  for (const auto& label : labels) {
    const auto port = loopback_port(window_core::window_page_url(app, label));
    if (!port) continue;
    windows.push_back({label, *port});
  }
  return windows;
}

void eval_in_windows(const App& app, const std::vector<sidecar::LoopbackUiWindow>& windows, const std::string& script) {
  if (windows.empty()) return;
  std::vector<std::string> labels;
  for (const auto& window : windows) labels.push_back(window.label);
  (void)app.post_to_app([labels = std::move(labels), script](const App& on_loop) {
    for (const auto& label : labels)
      if (auto window = on_loop.window(label)) (void)window->eval(script);
  });
}

sidecar::UiGateHooks ui_gate_hooks(const std::shared_ptr<ShellContext>& context, const App& app, common::Clock& clock) {
  auto open_since = context->open_since;
  // The worker keeps these for its life: each holds the application weakly and has it for a call.
  const platform::app::WeakApp weak = app;
  sidecar::UiActivityHooks activity{
      .gate_done = [state = context->state, &clock] { return gate_phase_done(*state, clock); },
      .window_states =
          [weak] {
            auto held = weak.lock();
            return held ? activity_window_states(*held, kActivityLabels) : std::vector<sidecar::WindowVisibility>{};
          },
      .start_check =
          [poster = app.app_poster(), context](std::string secret, std::uint64_t open_seconds) {
            // The check's thread holds no application: its poster answers false once it is gone.
            common::spawn_detached("ui-activity", [poster, context, secret = std::move(secret), open_seconds] {
              sidecar::check_ui_idle(secret, open_seconds, [poster, context] {
                (void)poster([context](const App& on_loop) { route_window_task(*context, on_loop); });
              });
            });
          },
      .clock = &clock,
  };
  return sidecar::UiGateHooks{
      .collect =
          [weak] {
            auto held = weak.lock();
            return held ? collect_loopback_ui_windows(*held, kGateLabels) : std::vector<sidecar::LoopbackUiWindow>{};
          },
      .eval =
          [weak](const std::vector<sidecar::LoopbackUiWindow>& windows, const std::string& script) {
            if (auto held = weak.lock()) eval_in_windows(*held, windows, script);
          },
      .after_round =
          [open_since, activity](const sidecar::UiGateRound& round) {
            sidecar::ui_activity_decision(round, *open_since, activity);
          },
  };
}

}  // namespace vostrel::shell
