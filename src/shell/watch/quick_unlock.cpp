#include "shell/watch/quick_unlock.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/json.hpp"
#include "shell/state/shell_context.hpp"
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

void quick_unlock_flow(const platform::app::WeakApp& app, const std::shared_ptr<ShellContext>& context,
                       const FlowSecrets& secrets, std::stop_token stop) {
  QuickUnlock* record = &context->quick_unlock;
  ShellState* state = context->state.get();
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
  context->port_watch_wake.unpark();
}

}  // namespace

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

void start_quick_unlock(ShellContext& context, const App& app) {
  QuickUnlock& record = context.quick_unlock;
  if (record.running.exchange(true)) return;
  auto secrets = std::make_shared<FlowSecrets>();
  secrets->wizard_secret = context.state->sidecar.wizard_secret;
  secrets->quick_unlock_key = context.state->sidecar.quick_unlock_key;
  const platform::app::WeakApp weak = app;
  const bool started =
      starter_of(record.env, weak)([weak, context = context.shared_from_this(), secrets](std::stop_token stop) {
        quick_unlock_flow(weak, context, *secrets, stop);
      });
  if (!started) record.running.store(false);  // no thread: nothing runs, the next ask may start one
}

}  // namespace vostrel::shell
