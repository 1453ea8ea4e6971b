#include "shell/watch/status_watch.hpp"

#include <cmath>
#include <future>

#include "common/event_log.hpp"
#include "common/json.hpp"
#include "common/panic.hpp"
#include "common/utf8.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/wake_word.hpp"
#include "shell/watch/ui_service_health.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/ui_gate_windows.hpp"
#include "shell/windows/window_routing.hpp"
#include "sidecar/runtime_command.hpp"
#include "sidecar/setup_service_state.hpp"
#include "update/update_status.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;

const std::string kMain(kMainLabel);
const std::string kWizard(kWizardLabel);
const std::string kDashboard(kDashboardLabel);

// Asks the event loop whether a window exists; a loop that has ended answers no.
bool window_exists(const App& app, const std::string& label) {
  if (app.on_main_thread()) return app.window(label).has_value();
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  if (!app.post_to_app([label, answer](const App& on_loop) { answer->set_value(on_loop.window(label).has_value()); }))
    return false;
  try {
    return future.get();
  } catch (const std::future_error&) {  // the loop ended before it asked
    return false;
  }
}

// The UI-secret worker's flag: set while its proofs keep finding a port held by another server.
bool ui_gate_port_taken(const ShellContext& context) { return context.gate_status->port_taken_flag.load(); }

common::Json parse_or_null(std::string_view text) {
  auto value = common::read_json_strict(text);
  return value ? std::move(*value) : common::Json();
}

}  // namespace

GatePhase read_last_phase(ShellState& state) {
  std::lock_guard lock(state.last_phase_mutex);
  return state.last_phase;
}

bool main_window_visible(const App& app) {
  auto visible = app.window_is_visible(kMain);
  return visible && *visible;
}

bool voice_failure_is_fresh(const common::Path& voice_status_file, double now_unix_seconds) {
  auto text = common::read_regular_file_nofollow(voice_status_file, kVoiceStatusCap);
  if (!text || !common::is_valid_utf8(*text)) return false;
  auto value = common::read_json_strict(*text);
  if (!value || !value->is_object()) return false;
  auto failed = value->find("failed");
  if (failed == value->end() || !failed->is_boolean() || !failed->get<bool>()) return false;
  auto heartbeat = value->find("heartbeat");
  if (heartbeat == value->end() || !heartbeat->is_number()) return false;
  const double distance = std::fabs(now_unix_seconds - heartbeat->get<double>());
  return distance <= static_cast<double>(kVoiceFailureFreshness.count());
}

StatusWatch::StatusWatch(platform::app::WeakApp app, StatusWatchInputs inputs)
    : weak_app_(std::move(app)),
      in_(std::move(inputs)),
      clock_(in_.clock ? in_.clock : &common::system_clock()),
      command_clock_(in_.command_clock ? in_.command_clock : clock_) {
  common::expect(in_.context != nullptr, "the status watch was started without the shell's context");
}

void StatusWatch::set_item(const platform::app::MenuItemHandle& item, std::string text) const {
  (void)item.set_text(std::move(text));  // a text that cannot be set is left as it was
}

std::expected<void, FailedStart> StatusWatch::start() {
  const platform::app::AppLoan loan(weak_app_, app_);
  if (!loan) return std::unexpected(FailedStart::application_gone);
  set_item(in_.status_item, std::string(kStatusChecking));
  const bool passed = in_.recheck && in_.recheck(in_.product_root);
  if (!passed) {
    const bool marked = in_.mark && in_.mark().has_value();
    // The update road learns it either way: a new version awaiting its verdict has failed its first
    // launch, and the road then rolls it back and ends or restarts the program itself.
    const bool road_takes_over =
        in_.update_road && in_.update_road->runtime_check_failed(marked) == update::FailedCheckTaker::road;
    if (!marked) {
      set_item(in_.status_item, std::string(kStatusCheckFailedNoSetup));
      (void)app_->post_to_app([context = in_.context](const App& app) { show_check_failed_page(*context, app); });
      return std::unexpected(FailedStart::check_failed_page);
    }
    if (road_takes_over) return std::unexpected(FailedStart::road_takes_over);
    // The next start takes the marker and opens setup.
    if (!app_->post_to_app(restart_app_task)) set_item(in_.status_item, std::string(kStatusCheckFailedRestart));
    return std::unexpected(FailedStart::restart_into_setup);
  }
  sidecar::start_sidecar_first(in_.context->state->sidecar);
  (void)app_->post_to_app(
      [context = in_.context, plan = in_.plan](const App& app) { create_shell_windows(*context, app, plan); });
  const auto now = clock_->monotonic_now();
  state_ = StatusPassState{};
  state_.passes_started_at = now;
  state_.last_navigation_at = now;
  return {};
}

void StatusWatch::wizard_rule() {
  if (read_last_phase(*in_.context->state).kind != GatePhase::Kind::done) return;
  if (state_.last_page != MainPage::assistant || !state_.drawn_last_pass || !main_window_visible(*app_)) return;
  ShellFlags& flags = in_.context->flags;
  if (flags.wizard_hidden_after_setup.exchange(true)) return;  // decided elsewhere meanwhile
  if (!window_exists(*app_, kWizard)) return;
  if (flags.wizard_opened_by_customer.load()) {
    common::log_event(kLogWizardCustomer);
    return;
  }
  if (is_local_ui_url(window_core::window_page_url(*app_, kWizard))) {
    common::log_event(kLogWizardProductPage);
    return;
  }
  if (read_last_phase(*in_.context->state).kind != GatePhase::Kind::done) {
    flags.wizard_hidden_after_setup.store(false);  // decided again on a later pass
    common::log_event(kLogWizardNotHidden);
    return;
  }
  auto visible = app_->window_is_visible(kWizard);
  bool on_screen = visible && *visible;
  if (!on_screen) {
    auto minimized = app_->window_is_minimized(kWizard);
    on_screen = minimized && *minimized;
  }
  window_core::forget_and_hide_window(*app_, kWizard);
  common::log_event(on_screen ? kLogWizardHidden : kLogWizardNotOnScreen);
}

void StatusWatch::locked_arrangement(const GatePhase& phase) {
  if (phase.kind == GatePhase::Kind::text && !state_.locked_view) {
    state_.locked_view = true;
    lock_shell_windows(*in_.context, *app_, phase);
  } else if (phase.kind != GatePhase::Kind::text && state_.locked_view) {
    (void)app_->post_to_app([](const App& app) {
      if (auto main = app.window(kMain)) (void)main->show();
      if (auto wizard = app.window(kWizard); wizard && wizard->is_visible().value_or(false)) (void)wizard->set_focus();
    });
    state_.locked_view = false;
  }
  if (phase.kind != GatePhase::Kind::done) {
    window_core::forget_and_hide_window(*app_, kDashboard);  // nothing happens without one
    if (phase.kind == GatePhase::Kind::text) ensure_wizard_page(*app_);
  }
}

StatusPassResult StatusWatch::pass(std::stop_token stop) {
  StatusPassResult result;
  const platform::app::AppLoan loan(weak_app_, app_);
  if (!loan) return result;
  ShellContext& context = *in_.context;
  UiServiceHealth& health_flags = context.ui_health;

  // The wizard, on the previous pass's findings.
  if (!context.flags.wizard_hidden_after_setup.load()) wizard_rule();

  // A sidecar that has ended.
  sidecar::restart_sidecar_if_ended(context.state->sidecar);

  // The runtime's own report, settled, and the health text with grace applied.
  auto output = sidecar::run_with_timeout(sidecar::runtime_cli_command(in_.paths, {"status", "--json"}),
                                          sidecar::kStatusLimit, *command_clock_, stop);
  if (!output && output.error() == platform::RunFailure::stopped) return result;
  result.raw_status =
      settle_status_text(output ? std::optional<std::string>(std::move(*output)) : std::nullopt, state_.settling);
  const std::string health = read_services_health(result.raw_status, state_.grace);

  // A port held by a server that is not the runtime.
  const auto now = clock_->monotonic_now();
  const bool port_taken = ui_gate_port_taken(context);
  bool port_taken_long = false;
  if (port_taken) {
    if (!state_.port_taken_since) state_.port_taken_since = now;
    port_taken_long = now - *state_.port_taken_since >= kNoAnswerLimit;
  } else {
    state_.port_taken_since.reset();
  }

  // The tray's texts and tooltip.
  // While the runtime does not answer, the update line keeps what its last answer said: what the
  // last update came to does not change with that, and the line beside it may well say that an
  // update is ready.
  const bool answered = !result.raw_status.empty();
  if (answered || !state_.runtime_answered)
    set_item(in_.update_status_item, update::update_status_item_text(result.raw_status));
  state_.runtime_answered = state_.runtime_answered || answered;
  const bool young = now - state_.passes_started_at < kNoAnswerLimit;
  std::uint8_t lock_code = context.state->sidecar.setup_status.lock_code.load();
  if (lock_code > sidecar::kLockOpen) lock_code = sidecar::kLockNone;
  result.status_text = account_status_text(service_port_status_text(health, young, port_taken_long), lock_code);
  set_item(in_.status_item, std::string(kStatusPrefix) + result.status_text);
  if (in_.tooltip) set_tray_status_text(*app_, *in_.tooltip, result.status_text);

  // The wake-word item.
  const bool wake_enabled = read_wake_word_enabled(in_.voice_enabled_file);
  const bool voice_failed = voice_failure_is_fresh(in_.voice_status_file, common::unix_seconds(clock_->wall_now()));
  set_item(in_.wake_toggle_item, std::string(wake_word_label(wake_enabled, health, voice_failed)));

  // The interfaces' health, and whether the assistant may be shown.
  const common::Json answer = parse_or_null(result.raw_status);
  read_ui_service_health(answer, health_flags);
  const bool assistant_ready =
      !port_taken && health_flags.assistant_ui.load() &&
      (service_reports_healthy(answer, kUiGatewayService) || state_.last_page == MainPage::assistant);

  // The page for the phase, the locked arrangement, the wizard for recovery.
  const GatePhase phase = read_last_phase(*in_.context->state);
  result.chosen =
      choose_main_page(phase.kind, assistant_ready, port_taken_long, now - state_.passes_started_at >= kNoAnswerLimit);
  locked_arrangement(phase);
  if (result.chosen == MainPage::recovery && !state_.recovery_last_pass) show_window_by_label(context, *app_, kWizard);

  // The `main` window is sent to the chosen page.
  if (window_exists(*app_, kMain) &&
      main_needs_navigation(result.chosen, state_.last_page, window_core::window_loaded_url(*app_, kMain),
                            now - state_.last_navigation_at)) {
    const bool posted = app_->post_to_app([address = main_page_address(result.chosen)](const App& app) {
      if (auto main = app.window(kMain)) (void)main->navigate(address);
    });
    if (posted) {
      state_.last_navigation_at = now;
      state_.last_page = result.chosen;
    }
  }

  // The main screen, logged when it changes, and a product page that never draws.
  const bool drawn =
      main_screen_drawn(window_core::window_loaded_url(*app_, kMain), window_core::window_page_url(*app_, kMain),
                        window_core::window_title(*app_, kMain));
  if (drawn != state_.drawn_last_pass) common::log_event(drawn ? kLogMainDrawn : kLogMainNotDrawn);
  if (held_for_a_minute(state_.undrawn_timer, state_.last_page == MainPage::assistant && !drawn, now))
    common::log_event(kLogMainUndrawnMinute);

  // What the next pass compares against.
  state_.recovery_last_pass = result.chosen == MainPage::recovery;
  state_.drawn_last_pass = drawn;
  return result;
}

void status_watch_thread(platform::app::WeakApp app, StatusWatchInputs inputs, std::stop_token stop) {
  StatusWatch watch(std::move(app), std::move(inputs));
  if (!watch.start()) return;
  while (!stop.stop_requested()) {
    (void)watch.pass(stop);
    if (!watch.clock().sleep_unless_stopped(kStatusPassPause, stop)) return;
  }
}

}  // namespace vostrel::shell
