#include "shell/watch/port_watch.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/app_data_files.hpp"
#include "common/json.hpp"
#include "common/panic.hpp"
#include "shell/run_events.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/shell_tray.hpp"
#include "shell/watch/account_check.hpp"
#include "shell/watch/port_watch_wake.hpp"
#include "shell/watch/quick_unlock.hpp"
#include "shell/windows/window_routing.hpp"
#include "update_app/menu_item.hpp"

namespace vostrel::shell {
namespace {

using sidecar::SetupServiceOutcome;

bool is_text(const GatePhase& phase, std::string_view text) {
  return phase.kind == GatePhase::Kind::text && phase.text == text;
}

// The context a watch is made with: a watch without one is a fault of its maker.
ShellContext& context_of(const PortWatchInputs& inputs) {
  common::expect(inputs.context != nullptr, "the port watch was started without the shell's context");
  return *inputs.context;
}

GatePhase read_phase(ShellState& state) {
  std::lock_guard lock(state.last_phase_mutex);
  return state.last_phase;
}

}  // namespace

GatePhase next_gate_phase(const GatePhase& stored, const SetupServiceOutcome& outcome,
                          std::chrono::nanoseconds since_last_answer) {
  switch (outcome.kind) {
    case SetupServiceOutcome::Kind::phase:
      return outcome.phase == "done" ? GatePhase::done() : GatePhase::phase_text(outcome.phase);
    case SetupServiceOutcome::Kind::no_answer:
      if (stored.kind == GatePhase::Kind::done && since_last_answer > kDoneKeptFor) return {};
      return stored;
    case SetupServiceOutcome::Kind::rejected:
      if (stored.kind == GatePhase::Kind::done) return {};
      return stored;
  }
  return stored;
}

PortWatch::PortWatch(platform::app::WeakApp app, PortWatchInputs inputs)
    : weak_app_(std::move(app)),
      in_(std::move(inputs)),
      clock_(in_.clock ? in_.clock : &common::system_clock()),
      state_(context_of(in_).state) {
  memory_.probe = in_.port_held_at_start;
  memory_.last_answer_at = clock_->monotonic_now();
  if (!in_.start_quick_unlock)
    in_.start_quick_unlock = [context = in_.context](const platform::app::App& a) { start_quick_unlock(*context, a); };
  // The road the setup step handed over (the shell state holds the same one).
  if (!in_.update_road) in_.update_road = state_->update_road;
  if (!in_.start_install && in_.update_road) in_.start_install = [road = in_.update_road] { road->start_install(); };
}

sidecar::ExchangeEnv PortWatch::exchange_env() const {
  return sidecar::ExchangeEnv{.clock = clock_, .status = &state_->sidecar.setup_status};
}

sidecar::LockCode PortWatch::lock_code() const {
  const sidecar::LockCode code = state_->sidecar.setup_status.lock_code.load();
  return code > sidecar::kLockOpen ? sidecar::kLockNone : code;
}

void PortWatch::account_check() {
  std::error_code error;
  const common::Path marker = in_.app_data / common::kStateFolder / common::kAccountCheckMarker;
  // Absent above all; any failure to delete starts nothing.
  if (!std::filesystem::remove(marker, error) || error) return;
  // The check keeps the shell state alive while it runs; it is handed the sidecar's part.
  start_account_check(in_.port, in_.wizard_secret, std::shared_ptr<sidecar::SidecarState>(state_, &state_->sidecar),
                      clock_);
}

GatePhase PortWatch::store_phase(const SetupServiceOutcome& outcome, std::uint64_t events_before) {
  HiddenWindowReports& reports = in_.context->reports;
  std::lock_guard lock(state_->last_phase_mutex);
  const std::uint32_t pending = reports.pending.load();
  const GatePhase next = next_gate_phase(state_->last_phase, outcome, clock_->monotonic_now() - memory_.last_answer_at);
  // A report of hidden windows raced this answer: it cannot turn "background" back into done.
  const bool raced = reports.events.load() != events_before || pending != 0;
  if (!(next.kind == GatePhase::Kind::done && raced)) state_->last_phase = next;
  return state_->last_phase;
}

void PortWatch::act_on_phase() {
  const GatePhase phase = read_phase(*state_);
  if (phase.kind == GatePhase::Kind::done) {
    if (auto label = take_remembered_window_request(*in_.context)) {
      (void)app_->post_to_app([context = in_.context, label = *label](const platform::app::App& app) {
        open_routed_window_task(*context, app, label);
      });
    }
  } else if (is_text(phase, kBackgroundPhase)) {
    if (state_->sidecar.setup_status.quick_unlock_asked.load() != 0) in_.start_quick_unlock(*app_);
  }
}

void PortWatch::automatic_update_check() {
  update::UpdateRoad& road = *in_.update_road;
  if (!road.vetted_updater_key()) return;
  const sidecar::LockCode code = lock_code();
  // A check asked for that cannot run while the account is locked: the item says what to do, once,
  // unless it speaks of a waiting update; the check runs once the account is open.
  if (code == sidecar::kLockLocked) {
    if (road.check_asked() && !memory_.told_to_open && !road.ready_version()) {
      (void)in_.update_check_item.set_text(std::string(kOpenToCheckForUpdatesText));
      memory_.told_to_open = true;
    }
    return;
  }
  if (code != sidecar::kLockBackground && code != sidecar::kLockOpen) return;
  if (state_->sidecar.setup_status.status_ok.load() == 0) return;
  bool due = true;
  if (const auto last = road.last_check()) {
    const common::WallTime now = clock_->wall_now();
    // A wall clock set back counts as due too.
    due = now < *last || now - *last >= kAutomaticCheckSpacing;
  }
  if (!due && !road.check_asked()) return;
  if (!state_->sidecar.sidecar.first_start_done.load()) return;
  // A check that runs answers the request too.
  (void)road.take_check_asked();
  memory_.told_to_open = false;
  if (road.check_running()) return;
  road.start_check(update_app::menu_update_check_item(*app_, in_.update_check_item));
}

void PortWatch::ready_report(const std::optional<std::string>& ready) {
  const std::string key = state_->sidecar.quick_unlock_key;
  if (!ready || key.empty()) return;
  if (sidecar::copy_known_update_version(state_->sidecar.setup_status) == ready) return;
  if (lock_code() == sidecar::kLockNone) return;
  const common::MonoTime now = clock_->monotonic_now();
  if (memory_.last_ready_report &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *memory_.last_ready_report) < kReadyReportSpacing)
    return;
  memory_.last_ready_report = now;
  const std::string body = common::Json{{"version", *ready}}.dump();
  // The outcome is dropped: the next verified answer names the version when the service took it.
  (void)sidecar::send_signed_post_with_os_proof(in_.port, in_.wizard_secret, key, kUpdateReadyPath, body,
                                                kReadyReportLimit, exchange_env());
}

void PortWatch::update_offer() {
  const bool offered = state_->sidecar.setup_status.update_offer_flag.load() != 0;
  if (offered && !memory_.offered_last_pass)
    (void)app_->post_to_app(
        [context = in_.context](const platform::app::App& app) { show_wizard_task(*context, app); });
  memory_.offered_last_pass = offered;
}

void PortWatch::update_check_text(const std::optional<std::string>& ready) {
  const bool in_background = ready.has_value() && lock_code() == sidecar::kLockBackground;
  if (in_background == memory_.ready_in_background) return;
  memory_.ready_in_background = in_background;
  std::string text = in_background     ? std::string(kUpdateReadyInBackgroundText)
                     : ready           ? std::string(update::kUpdateReadyText)
                     : in_.update_road ? in_.update_road->idle_check_text()
                                       : std::string(update::kCheckForUpdatesText);
  (void)in_.update_check_item.set_text(std::move(text));
}

void PortWatch::install(const std::optional<std::string>& ready) {
  const auto approved = sidecar::copy_approved_update_version(state_->sidecar.setup_status);
  if (!approved || lock_code() != sidecar::kLockLocked || ready != approved) return;
  if (memory_.install_started_for == approved) return;
  memory_.install_started_for = approved;
  in_.start_install();
}

void PortWatch::account_items() {
  const sidecar::LockCode code = lock_code();
  if (memory_.shown_lock_code == code) return;
  memory_.shown_lock_code = code;
  const bool locked = code == sidecar::kLockLocked;
  (void)in_.open_item.set_text(std::string(locked ? kSignInText : kOpenText));
  (void)in_.dashboard_item.set_enabled(!locked);
}

SetupServiceOutcome PortWatch::pass() {
  const platform::app::AppLoan loan(weak_app_, app_);
  if (!loan) return SetupServiceOutcome::no_answer();
  // The probe, only while the port was found held.
  const bool held = memory_.probe && !tcp_port_probe(in_.port);
  // The runtime's marker asks for an account check.
  account_check();
  // The phase before this pass and the hidden-window report count.
  const GatePhase before = read_phase(*state_);
  const std::uint64_t events_before = in_.context->reports.events.load();
  // The gate request; while something else holds the port nothing it says is believed.
  SetupServiceOutcome outcome =
      sidecar::send_signed_request(in_.port, in_.wizard_secret, "GET", kGatePath, kGateRequestLimit, exchange_env());
  if (held && !outcome.is_phase()) {
    outcome = SetupServiceOutcome::no_answer();
    memory_.probe = true;
  } else {
    memory_.probe = false;
  }
  // A trusted answer.
  if (outcome.is_phase()) {
    const common::MonoTime now = clock_->monotonic_now();
    memory_.last_answer_at = now;
    std::lock_guard lock(state_->last_gate_answer_at_mutex);
    state_->last_gate_answer_at = now;
  }
  // The new phase; a new phase text locks the windows (after the phase's mutex is released).
  const GatePhase stored = store_phase(outcome, events_before);
  if (stored.kind == GatePhase::Kind::text && stored != before) lock_shell_windows(*in_.context, *app_, stored);
  // Replay a remembered window, or start the quick unlock the service asked for.
  act_on_phase();
  // The automatic update check.
  if (in_.update_road) automatic_update_check();
  // The waiting update.
  const std::optional<std::string> ready = in_.update_road ? in_.update_road->ready_version() : std::nullopt;
  ready_report(ready);
  update_offer();
  update_check_text(ready);
  if (in_.update_road) install(ready);
  // The account items of the tray.
  account_items();
  return outcome;
}

void port_watch(platform::app::WeakApp app, PortWatchInputs inputs, std::stop_token stop) {
  PortWatch watch(std::move(app), std::move(inputs));
  PortWatchWake& wake = watch.context().port_watch_wake;
  wake.register_port_watch();
  while (!stop.stop_requested()) {
    (void)watch.pass();
    (void)wake.park(watch.clock(), kPortWatchPause, stop);
  }
}

}  // namespace vostrel::shell
