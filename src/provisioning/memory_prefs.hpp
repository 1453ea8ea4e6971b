// The memory settings of the signed-in account: the record and its rules, its file in the
// account's data folder, the local memory vault, and the gate that opens all of it only while the
// runtime's lock state names a signed-in account that the server confirmed recently.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/json.hpp"

namespace vostrel::provisioning {

struct MemoryPreferences {
  std::uint8_t schemaVersion = 1;
  bool shortTerm = true;
  bool longTerm = true;
  bool autoRead = true;
  bool autoWrite = true;
  bool nightlyLearning = true;
  bool obsidian = true;
  bool graphify = true;
  bool operator==(const MemoryPreferences&) const = default;
};

inline constexpr std::uint64_t kLockStateMax = 4'096;
inline constexpr std::uint64_t kMemorySetupMax = 2'048;
inline constexpr double kServerOkMaxAge = 600;
inline constexpr double kServerOkMaxAhead = 60;
inline constexpr std::string_view kMemoryStatusText = "awaiting-runtime-and-explicit-folder-grants";

// Inner errors (kind invalid input).
inline constexpr std::string_view kMsgLocked = "Vostrel is locked: sign in to use memory settings";
inline constexpr std::string_view kMsgRootNotAbsolute = "app data root must be absolute";
inline constexpr std::string_view kMsgUnsafeSetupDir = "unsafe memory setup data directory";
inline constexpr std::string_view kMsgUnsafePrefsFile = "unsafe or oversized memory setup preferences";
inline constexpr std::string_view kMsgOversizedPrefs = "oversized memory preferences";
inline constexpr std::string_view kMsgInvalidPrefs = "invalid memory preferences";
inline constexpr std::string_view kMsgUnknownSchema = "unknown memory preferences schema";
inline constexpr std::string_view kMsgNightlyNeedsAuto = "nightly learning requires automatic read and write";
inline constexpr std::string_view kMsgLongTermRequired = "long-term memory is required for requested integrations";
inline constexpr std::string_view kMsgPrefsTooLarge = "memory preferences exceed size limit";
inline constexpr std::string_view kMsgUnsafeVault = "unsafe local memory vault directory";

// Texts the page receives.
inline constexpr std::string_view kTextNoPrivateDir = "Local private data directory unavailable";
inline constexpr std::string_view kTextNotVerified = "Memory preferences could not be verified";
inline constexpr std::string_view kTextVaultUnavailable = "Private local memory vault unavailable";
inline constexpr std::string_view kTextNotSaved = "Memory preferences could not be saved";
inline constexpr std::string_view kTextSignInFirst =
    "Sign in to Vostrel first. Memory settings are saved in your account, so setup offers them on its last page "
    "once you have signed in.";

// Reads a record from a JSON value: an object of the eight members (autoRead and autoWrite may be
// missing) or an array of all eight. The error names the record as "struct MemoryPreferences".
std::expected<MemoryPreferences, std::string> memory_preferences_from_json(const common::Json& value);
// The same from text: strict JSON, a member given twice refused.
std::expected<MemoryPreferences, std::string> memory_preferences_from_text(std::string_view text);
// Compact JSON with the members in record order.
std::string memory_preferences_text(const MemoryPreferences& prefs);
// The record as a JSON object (for answers, whose keys are sorted).
common::Json memory_preferences_json(const MemoryPreferences& prefs);
// The three rules, in order.
common::IoResult<void> check_memory_rules(const MemoryPreferences& prefs);

bool last_server_ok_fresh(const common::Json& lock_state, const common::Clock& clock);
// The account's data folder root/accounts/<account_id>/data, or the locked error.
common::IoResult<common::Path> check_lock_state(const common::Path& root, const common::Clock& clock);
common::IoResult<common::Path> memory_setup_dir(const common::Path& data, bool create);
// Absent (false), present (true), or an error.
common::IoResult<bool> check_preferences_file(const common::Path& path);
common::IoResult<std::pair<MemoryPreferences, bool>> read_memory_preferences(const common::Path& root,
                                                                             const common::Clock& clock);
common::IoResult<void> save_memory_preferences(const common::Path& root, const MemoryPreferences& prefs,
                                               const common::Clock& clock);
common::IoResult<common::Path> local_vault_dirs(const common::Path& root, const common::Clock& clock);
std::string memory_setup_error_text(const common::Path& root, std::string_view fallback, const common::Clock& clock);

// The two command bodies; `root` is what the path resolver gave (none when it failed).
std::expected<common::Json, std::string> read_memory_setup_status(const std::optional<common::Path>& root,
                                                                  const common::Clock& clock);
std::expected<common::Json, std::string> save_memory_setup(const std::optional<common::Path>& root,
                                                           const MemoryPreferences& prefs, const common::Clock& clock);

}  // namespace vostrel::provisioning
