#include "shell/watch/quick_unlock.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/json.hpp"
#include "platform/polkit_consent.hpp"
#include "shell/shell_setup.hpp"
#include "shell/watch/port_watch_wake.hpp"
#include "sidecar/signed_client.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;

// How often the wait on the prompt looks for its answer.
constexpr std::chrono::milliseconds kAnswerLookEvery{100};

// The prompt's answer, handed from the thread that waits on it to the flow, once.
struct ConsentAnswer {
  std::mutex mutex;
  std::optional<bool> verified;
};

// What one flow owns: its own copies of the two secrets, wiped when it ends.
struct FlowSecrets {
  std::string wizard_secret;
  std::string quick_unlock_key;
  FlowSecrets() = default;
  FlowSecrets(const FlowSecrets&) = delete;
  FlowSecrets& operator=(const FlowSecrets&) = delete;
  ~FlowSecrets() {
    std::fill(wizard_secret.begin(), wizard_secret.end(), '\0');
    std::fill(quick_unlock_key.begin(), quick_unlock_key.end(), '\0');
  }
};

// The means the record was given, else the application's own threads.
StartQuickUnlockThread starter_of(const QuickUnlockEnv& env, const platform::app::WeakApp& app) {
  if (env.start_thread) return env.start_thread;
  return [app](std::function<void(std::stop_token)> body) {
    auto held = app.lock();
    return held && held->start_thread("quick-unlock", std::move(body)).has_value();
  };
}

common::Clock& clock_of(const QuickUnlockEnv& env) { return env.clock ? *env.clock : common::system_clock(); }

void quick_unlock_flow(const platform::app::WeakApp& app, const std::shared_ptr<QuickUnlock>& record,
                       const std::shared_ptr<ShellState>& state, const FlowSecrets& secrets, std::stop_token stop) {
  // The service asked once; this run answers it, so the port watch starts no second one for it.
  state->sidecar.setup_status.quick_unlock_asked.store(0);
  platform::UserConsent& consent = *record->env.consent;
  common::Clock& clock = clock_of(record->env);
  const sidecar::ExchangeEnv exchange{&clock, &state->sidecar.setup_status};

  const platform::ConsentAvailability availability = consent.check_availability();
  // The service's answers are not looked at here: a verified one has refreshed the state.
  (void)sidecar::send_signed_post_with_os_proof(sidecar::kSetupServicePort, secrets.wizard_secret,
                                                secrets.quick_unlock_key, kOsAuthPath, os_auth_body(availability),
                                                kQuickUnlockRequestLimit, exchange);
  if (availability == platform::ConsentAvailability::available &&
      ask_user_consent(consent, clock, starter_of(record->env, app), stop)) {
    (void)sidecar::send_signed_post_with_os_proof(sidecar::kSetupServicePort, secrets.wizard_secret,
                                                  secrets.quick_unlock_key, kQuickUnlockPath, kQuickUnlockBody,
                                                  kQuickUnlockRequestLimit, exchange);
  }
  record->running.store(false, std::memory_order_release);
  // The port watch's next pass follows the unlock without waiting out its pause.
  if (auto held = app.lock()) wake_port_watch(*held);
}

}  // namespace

std::shared_ptr<QuickUnlock> quick_unlock(const App& app) {
  if (auto existing = app.try_state<QuickUnlock>()) return existing;
  auto made = std::make_shared<QuickUnlock>();
  made->env.consent = platform::make_system_user_consent();
  (void)app.manage<QuickUnlock>(std::move(made));  // a racing first use keeps the other one
  return app.try_state<QuickUnlock>();
}

bool use_quick_unlock(const App& app, QuickUnlockEnv env) {
  auto made = std::make_shared<QuickUnlock>();
  if (!env.consent) env.consent = platform::make_system_user_consent();
  made->env = std::move(env);
  return app.manage<QuickUnlock>(std::move(made));
}

std::string os_auth_body(platform::ConsentAvailability availability) {
  return common::write_json_compact(
      common::Json{{"availability", std::string(platform::consent_availability_text(availability))}});
}

bool ask_user_consent(platform::UserConsent& consent, common::Clock& clock, const StartQuickUnlockThread& start,
                      std::stop_token stop) {
  auto started = consent.request_verification();
  if (!started) return false;
  std::shared_ptr<platform::ConsentPrompt> prompt = std::move(*started);
  auto answer = std::make_shared<ConsentAnswer>();
  // The wait ends with an answer or with the cancel below.
  const bool waiting = start([prompt, answer](std::stop_token) {
    const auto result = prompt->wait();
    std::lock_guard lock(answer->mutex);
    answer->verified = result.has_value() && *result;
  });
  if (!waiting) {
    prompt->cancel();
    return false;
  }
  const auto until = clock.monotonic_now() + kConsentAnswerLimit;
  for (;;) {
    {
      std::lock_guard lock(answer->mutex);
      if (answer->verified) return *answer->verified;
    }
    const auto now = clock.monotonic_now();
    if (now >= until) break;
    if (!clock.sleep_unless_stopped(std::min<std::chrono::nanoseconds>(kAnswerLookEvery, until - now), stop)) break;
  }
  // No answer in time, or the application ends: the prompt goes, and a late answer is not used.
  prompt->cancel();
  return false;
}

void start_quick_unlock(const App& app) {
  auto record = quick_unlock(app);
  if (!record || record->running.exchange(true)) return;
  auto state = shell_state(app);
  if (!state) {
    record->running.store(false);
    return;
  }
  auto secrets = std::make_shared<FlowSecrets>();
  secrets->wizard_secret = state->sidecar.wizard_secret;
  secrets->quick_unlock_key = state->sidecar.quick_unlock_key;
  const platform::app::WeakApp weak = app;
  const bool started = starter_of(record->env, weak)(
      [weak, record, state, secrets](std::stop_token stop) { quick_unlock_flow(weak, record, state, *secrets, stop); });
  if (!started) record->running.store(false);  // no thread: nothing runs, the next ask may start one
}

}  // namespace vostrel::shell
