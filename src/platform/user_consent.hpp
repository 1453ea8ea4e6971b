// The system's check that the person at the computer is the signed-in user: whether the check can
// be used here, and one prompt that answers verified or not. The shell takes it as an interface,
// so tests hand in a double; on Linux it asks polkit (polkit_consent.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vostrel::platform {

// The text the prompt shows. On Linux it is the message of our polkit action (the policy file
// installed with the program), which polkit shows through the session's authentication agent.
inline constexpr std::string_view kConsentMessage = "Unlock Vostrel";

enum class ConsentAvailability : std::uint8_t { available = 0, not_set_up = 1, unsupported = 2 };

// "available", "not_set_up" or "unsupported".
std::string_view consent_availability_text(ConsentAvailability availability);

// One prompt on screen. wait() and cancel() may be called from different threads.
class ConsentPrompt {
 public:
  virtual ~ConsentPrompt() = default;
  // Blocks until the prompt has its answer: true only for a verified user; the error when the
  // system could not say.
  virtual std::expected<bool, std::string> wait() = 0;
  // Gives the prompt up: the system takes it down and wait() returns soon, not verified. Errors
  // are not reported.
  virtual void cancel() = 0;
};

class UserConsent {
 public:
  virtual ~UserConsent() = default;
  // Any failure of the query answers "unsupported".
  virtual ConsentAvailability check_availability() = 0;
  // Starts the prompt (the message above); the error when it could not start.
  virtual std::expected<std::unique_ptr<ConsentPrompt>, std::string> request_verification() = 0;
};

}  // namespace vostrel::platform
