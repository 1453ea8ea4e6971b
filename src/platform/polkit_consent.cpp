/*
 * Turns polkit's answers into whether consent can be asked for and whether the user gave it.
 * Availability starts from a check that never prompts and looks for a session agent only on a
 * challenge. Verification wraps a prompting call in a prompt object, whose wait() gives the
 * verdict and whose cancel() gives it up.
 */
#include "platform/polkit_consent.hpp"

#include <string>

#include "platform/polkit_bus.hpp"

namespace vostrel::platform {
namespace {

class PolkitPrompt final : public ConsentPrompt {
 public:
  explicit PolkitPrompt(std::unique_ptr<PolkitCall> call) : call_(std::move(call)) {}

  std::expected<bool, std::string> wait() override {
    auto answer = call_->wait();
    if (!answer) {
      // A prompt given up is an answer: not verified.
      if (answer.error() == PolkitFailure::cancelled) return false;
      // Other failures stay errors, so the caller can tell a check that broke from a user who was
      // not verified.
      return std::unexpected(std::string(polkit_failure_text(answer.error())));
    }
    // A challenge left after a check that allowed a prompt: nobody could show one.
    return answer->authorized;
  }

  void cancel() override { call_->cancel(); }

 private:
  // Owned here, so the prompt must outlive a wait() or cancel() still running on another thread.
  std::unique_ptr<PolkitCall> call_;
};

}  // namespace

std::string_view polkit_failure_text(PolkitFailure failure) {
  switch (failure) {
    case PolkitFailure::no_bus: return "the system bus cannot be reached";
    case PolkitFailure::no_polkit: return "polkit is not on the system bus";
    case PolkitFailure::unknown_action: return "polkit does not know the unlock action";
    case PolkitFailure::cancelled: return "the check was cancelled";
    case PolkitFailure::failed: break;
  }
  // Reached by `failed`, and by a value outside the enumerators.
  return "the polkit check failed";
}

ConsentAvailability polkit_availability(PolkitPeer& peer) {
  const auto answer = peer.check_quietly();
  if (!answer) return ConsentAvailability::unsupported;
  if (answer->authorized) return ConsentAvailability::available;
  if (!answer->challenge) return ConsentAvailability::unsupported;  // the system's rules refuse it
  // Asked last because the bus peer finds out by briefly registering an agent of its own. An
  // answer of authorized false and challenge true with no agent gives not_set_up.
  switch (peer.session_agent()) {
    case SessionAgent::present: return ConsentAvailability::available;
    case SessionAgent::absent:
    case SessionAgent::no_session: return ConsentAvailability::not_set_up;
    case SessionAgent::unknown: break;
  }
  return ConsentAvailability::unsupported;
}

ConsentAvailability PolkitConsent::check_availability() { return polkit_availability(*peer_); }

std::expected<std::unique_ptr<ConsentPrompt>, std::string> PolkitConsent::request_verification() {
  // With the bus peer this only connects; polkit is first asked in wait(), so a missing polkit or
  // unknown action shows up there.
  auto call = peer_->start_prompting_check();
  if (!call) return std::unexpected(std::string(polkit_failure_text(call.error())));
  return std::make_unique<PolkitPrompt>(std::move(*call));
}

std::shared_ptr<UserConsent> make_system_user_consent() {
  return std::make_shared<PolkitConsent>(make_polkit_bus_peer());
}

}  // namespace vostrel::platform
