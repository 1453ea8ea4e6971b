// The signed exchange with the runtime's setup service on 127.0.0.1: one hand-written HTTP/1.1
// request per connection, signed with the wizard secret, and an answer believed only when it
// carries a digest over our own nonce, its status and its exact body. Other local programs can
// reach the port, so nothing they send may crash us, make us read without bound, or change the
// setup-service state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "sidecar/setup_service_state.hpp"

namespace vostrel::sidecar {

inline constexpr std::uint16_t kSetupServicePort = 18090;
// Everything past this many bytes of an answer is not read, and such an answer is not believed.
inline constexpr std::size_t kSetupAnswerCap = 65'536;
inline constexpr std::string_view kJsonContentType = "application/json";

// The result of one exchange: the phase of a verified answer, or one of the two failures.
struct SetupServiceOutcome {
  enum class Kind { phase, no_answer, rejected };
  Kind kind = Kind::no_answer;
  std::string phase;  // only for Kind::phase

  static SetupServiceOutcome of_phase(std::string text) { return {Kind::phase, std::move(text)}; }
  static SetupServiceOutcome no_answer() { return {Kind::no_answer, {}}; }
  static SetupServiceOutcome rejected() { return {Kind::rejected, {}}; }
  bool is_phase() const { return kind == Kind::phase; }
  bool operator==(const SetupServiceOutcome&) const = default;
};

// "no_answer", "rejected", or the phase text, for logs and the devtool.
std::string outcome_text(const SetupServiceOutcome& outcome);

// What an exchange reads and writes besides the socket: the clocks (deadline and time stamp) and
// the state record a verified answer refreshes (the application's own; none refreshes nothing).
struct ExchangeEnv {
  common::Clock* clock = &common::system_clock();
  SetupServiceStatus* status = nullptr;
};

using Millis = std::chrono::milliseconds;

SetupServiceOutcome send_signed_request(std::uint16_t port, std::string_view wizard_secret, std::string_view method,
                                        std::string_view path, Millis limit, const ExchangeEnv& env = {});
SetupServiceOutcome send_signed_post_with_os_proof(std::uint16_t port, std::string_view wizard_secret,
                                                   std::string_view quick_unlock_key, std::string_view path,
                                                   std::string_view body, Millis limit, const ExchangeEnv& env = {});

// How a repeated POST ended: settled when an answer gave a phase other than "done".
struct SettleOutcome {
  std::uint32_t attempts = 0;
  bool settled = false;
  bool operator==(const SettleOutcome&) const = default;
};

// Repeats a plain POST (5 s each, a pause between) until an answer gives a phase other than
// "done", at most max_attempts times (at least once): a service that keeps answering "done" or
// never answers does not keep the caller for good.
SettleOutcome post_until_settled(std::uint16_t port, std::string_view wizard_secret, std::string_view path,
                                 Millis pause, std::uint32_t max_attempts, const ExchangeEnv& env = {});

std::string format_signed_request(std::uint16_t port, std::string_view wizard_secret, std::string_view nonce,
                                  std::string_view timestamp, std::string_view method, std::string_view path);
std::string format_signed_post_with_os_proof(std::uint16_t port, std::string_view wizard_secret,
                                             std::string_view quick_unlock_key, std::string_view nonce,
                                             std::string_view timestamp, std::string_view path, std::string_view body);

std::string request_mac(std::string_view key, std::string_view nonce, std::string_view timestamp,
                        std::string_view method, std::string_view path, std::string_view content_type,
                        std::string_view body);
std::string answer_mac(std::string_view key, std::string_view nonce, std::uint16_t status_code, std::string_view body);
std::string os_auth_proof(std::string_view quick_unlock_key, std::string_view nonce);

// The phase of a 200 answer whose first digest header matches, or none.
std::optional<std::string> read_verified_answer(std::string_view key, std::string_view nonce, std::string_view reply);
// The server's clock from a signed 401 clock answer, in milliseconds since 1970, or none.
std::optional<std::uint64_t> read_clock_answer(std::string_view key, std::string_view nonce, std::string_view reply);
bool is_mac_header_name(std::string_view name);

std::string format_decimal_u128(unsigned __int128 value);
// Milliseconds since 1970 plus an offset, clamped at 0, as decimal text.
std::string timestamp_text(__int128 unix_millis, __int128 offset_millis);

}  // namespace vostrel::sidecar
