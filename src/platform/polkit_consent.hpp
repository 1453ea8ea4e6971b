// The consent check on Linux: polkit asked about an action of ours whose rule is the user's own
// password (auth_self), shown by the login session's authentication agent. The D-Bus side is the
// `PolkitPeer` interface (polkit_bus.hpp gives the real one), so the way polkit's answers become
// the three availabilities and the prompt's answer is plain code over whatever peer it is handed.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "platform/user_consent.hpp"

namespace vostrel::platform {

// Our action; its policy file is installed with the program (share/polkit-1/actions).
inline constexpr std::string_view kQuickUnlockAction = "com.vostrox.shell.quick-unlock";

// polkit's answer to one authorization check.
struct PolkitAnswer {
  bool authorized = false;
  // Not authorized yet, but the user could prove who they are. After a check that allowed a
  // prompt, this means nobody could show one: no agent serves the session.
  bool challenge = false;
  bool operator==(const PolkitAnswer&) const = default;
};

enum class PolkitFailure {
  no_bus,          // the system bus cannot be reached
  no_polkit,       // nobody owns polkit's name on the bus and nothing starts it
  unknown_action,  // polkit does not know our action: the policy file is not installed
  cancelled,       // the check was given up
  failed,          // any other error
};

// Whether an authentication agent serves the login session of the process being checked.
enum class SessionAgent { present, absent, no_session, unknown };

// One check that may show a prompt, in flight. wait() and cancel() may run on different threads.
class PolkitCall {
 public:
  virtual ~PolkitCall() = default;
  virtual std::expected<PolkitAnswer, PolkitFailure> wait() = 0;
  virtual void cancel() = 0;
};

class PolkitPeer {
 public:
  virtual ~PolkitPeer() = default;
  // The check of our action that never prompts.
  virtual std::expected<PolkitAnswer, PolkitFailure> check_quietly() = 0;
  virtual SessionAgent session_agent() = 0;
  // Starts the check of our action that lets the session's agent prompt.
  virtual std::expected<std::unique_ptr<PolkitCall>, PolkitFailure> start_prompting_check() = 0;
};

// polkit's answers as an availability: authorized already, or a challenge that an agent of the
// session can put, is "available"; a challenge with no agent (or no session for one) is
// "not_set_up"; a refusal by the system's rules and every failure are "unsupported".
ConsentAvailability polkit_availability(PolkitPeer& peer);

// The consent check over a polkit peer: verified only when polkit answers authorized.
class PolkitConsent final : public UserConsent {
 public:
  explicit PolkitConsent(std::shared_ptr<PolkitPeer> peer) : peer_(std::move(peer)) {}
  ConsentAvailability check_availability() override;
  std::expected<std::unique_ptr<ConsentPrompt>, std::string> request_verification() override;

 private:
  std::shared_ptr<PolkitPeer> peer_;
};

std::string_view polkit_failure_text(PolkitFailure failure);

// The system's consent check: polkit on the system bus, about our action and this process.
std::shared_ptr<UserConsent> make_system_user_consent();

}  // namespace vostrel::platform
