// The quick unlock: while the account runs in the background, the setup service may ask the shell
// to confirm that the person at the computer is the account's owner, and a window other than the
// wizard asked for in that state needs the same. It tells the service whether the system's consent
// check can be used here, shows the check's prompt (given up after 600 s) and, on a verified user
// only, asks the service to unlock. Both requests carry the proof keyed with the quick-unlock key.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "platform/user_consent.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kOsAuthPath = "/api/os-auth";
inline constexpr std::string_view kQuickUnlockPath = "/api/quick-unlock";
inline constexpr std::string_view kQuickUnlockBody = "{}";
inline constexpr std::chrono::seconds kQuickUnlockRequestLimit{30};
// A prompt without an answer this long is taken down and counts as not verified.
inline constexpr std::chrono::seconds kConsentAnswerLimit{600};

// Starts one of the quick unlock's threads with its body (the flow, and its wait on the prompt).
// The body gets a stop token; false when no thread could start.
using StartQuickUnlockThread = std::function<bool(std::function<void(std::stop_token)> body)>;

// What the quick unlock uses of the system; every member has the system's own as its default.
struct QuickUnlockEnv {
  // none: polkit on the system bus
  std::shared_ptr<platform::UserConsent> consent{};
  // The clock of the prompt's limit and of the two requests; none: the system clock.
  common::Clock* clock = nullptr;
  // none: a thread of the application (asked to stop at its Exit, joined at the end of its loop)
  StartQuickUnlockThread start_thread{};
};

// The application's quick unlock (held by the shell's context, which gives it its means): its
// means and whether one runs.
struct QuickUnlock {
  QuickUnlockEnv env;
  // True from a start until its flow has ended.
  std::atomic<bool> running{false};
};

struct ShellContext;

// Starts a quick unlock unless one runs (then it returns at once). From any thread: the port
// watch's, or the event loop's for a window asked for in the background. Its end wakes the port
// watch through the context.
void start_quick_unlock(ShellContext& context, const platform::app::App& app);

// The body of "/api/os-auth": {"availability":"<text>"}.
std::string os_auth_body(platform::ConsentAvailability availability);

// Shows the prompt and waits for its answer on `clock`, at most kConsentAnswerLimit; past the
// limit, or once the stop is asked for, the prompt is cancelled. True only for a verified user.
bool ask_user_consent(platform::UserConsent& consent, common::Clock& clock, const StartQuickUnlockThread& start,
                      std::stop_token stop = {});

}  // namespace vostrel::shell
