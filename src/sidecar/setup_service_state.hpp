// The process-wide view of the setup service: what the last verified answer said about the
// account lock, the runtime's health, a waiting update and the OAuth client ids. It changes only
// after an answer's digest was verified, and never talks to the network or the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace vostrel::sidecar {

// The lock code byte. Readers treat any other value as "none known".
using LockCode = std::uint8_t;
inline constexpr LockCode kLockNone = 0;
inline constexpr LockCode kLockLocked = 1;  // locked, or setup under way
inline constexpr LockCode kLockBackground = 2;
inline constexpr LockCode kLockOpen = 3;

struct OAuthClientIds {
  std::optional<std::string> google_calendar;
  std::optional<std::string> microsoft;
  bool operator==(const OAuthClientIds&) const = default;
};

struct SetupServiceStatus {
  std::atomic<LockCode> lock_code{kLockNone};
  std::atomic<std::uint8_t> status_ok{0};
  std::atomic<std::uint8_t> update_offer_flag{0};
  std::atomic<std::uint8_t> quick_unlock_asked{0};

  mutable std::mutex approved_update_mutex;
  std::optional<std::string> approved_update_version;
  mutable std::mutex known_update_mutex;
  std::optional<std::string> known_update_version;
  mutable std::mutex oauth_mutex;
  OAuthClientIds oauth_client_ids;
};

// An OAuth client id as the shell accepts one: 1 to 256 characters, each an ASCII letter or digit,
// "-", ".", "_" or "~". The setup service's announced ids and the browser hand-off both use it.
inline constexpr std::size_t kOAuthClientIdMax = 256;
bool is_valid_oauth_client_id(std::string_view text);

LockCode lock_code_of_answer(const common::Json& answer);
std::optional<std::string> answer_phase(const common::Json& answer);
bool is_valid_version_text(std::string_view text);
std::optional<std::string> read_oauth_client_id(const common::Json& answer, std::string_view name);

void store_status_and_update(const common::Json& answer, SetupServiceStatus& status);
void store_oauth_client_ids(const common::Json& answer, SetupServiceStatus& status);
// Everything a verified answer refreshes, in the order the members are written.
void refresh_setup_service_status(const common::Json& answer, SetupServiceStatus& status);

std::optional<std::string> copy_approved_update_version(const SetupServiceStatus& status);
std::optional<std::string> copy_known_update_version(const SetupServiceStatus& status);
// Both ids are withheld unless the account is open or running in the background.
OAuthClientIds read_oauth_client_ids(const SetupServiceStatus& status);

// Every member as one JSON object, for the developer tools; the stored client ids are shown
// whatever the lock code.
common::Json setup_service_status_json(const SetupServiceStatus& status);

}  // namespace vostrel::sidecar
