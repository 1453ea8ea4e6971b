// The UI secret's one owner. The secret is the cookie "vostrel_ui" of the loopback interface pages:
// 64 lower-case hex characters from 32 random bytes. The owner makes this start's first secret,
// answers the current one to whoever asks (the sidecar's start, the UI-secret worker), renews it,
// and clears the file an earlier run left. A renewed secret is written to "ui-secret" in the folder
// "secrets" of the app-data folder before it becomes current, so the runtime and the pages never
// hold a secret the file does not; that folder is the runtime's, and is never made here. Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/io.hpp"

namespace vostrel::sidecar {

inline constexpr std::size_t kSecretBytes = 32;
inline constexpr std::string_view kMsgNoRandomUi = "no secure random source for the UI secret: ";
inline constexpr std::string_view kMsgClearUiSecret = "cannot clear the old UI secret: ";

// n bytes from a random source, or the source's error in words. None: the system's source.
using RandomSource = std::function<std::expected<std::string, std::string>(std::size_t)>;

// A secret of this start (the UI secret, the wizard secret, the quick-unlock key): 32 bytes of the
// source as lower-case hex. A failed or short answer is the failure text followed by why.
std::expected<std::string, std::string> make_secret(const RandomSource& random, std::string_view failure);
// The form a secret handed to a page must have: at least 32 characters, each of 0-9 and a-f.
bool is_lower_hex_secret(std::string_view secret);

class UiSecret {
 public:
  // The owner with this start's first secret from the source; the error is "no secure random
  // source for the UI secret: " and why.
  static std::expected<std::shared_ptr<UiSecret>, std::string> make(common::Path app_data, RandomSource random = {});
  // The owner with the first secret given.
  UiSecret(common::Path app_data, std::string first, RandomSource random = {});
  UiSecret(const UiSecret&) = delete;
  UiSecret& operator=(const UiSecret&) = delete;

  // The secret in force now.
  std::string current() const;

  // A fresh secret, written to "ui-secret" (a temporary file beside it, flushed, moved over it, the
  // folder flushed; mode 0600; a link at "secrets" is refused, one at "ui-secret" replaced, and
  // whatever holds the temporary name removed without following a link), then
  // current; the new text comes back. On a failure the current secret stays and nothing of the new
  // one is left behind.
  common::IoResult<std::string> renew();

  // Removes the "ui-secret" an earlier run left, and the temporary file of a renewal that never
  // finished. Only a missing file or folder lets the start go on; anything else in its place (a
  // folder, a refusal, a link or a file at "secrets") is "cannot clear the old UI secret: " and why.
  std::expected<void, std::string> clear_stale() const;

 private:
  const common::Path app_data_;
  const RandomSource random_;
  mutable std::mutex mutex_;
  std::string current_;
};

}  // namespace vostrel::sidecar
