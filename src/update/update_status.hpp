// The update status record "update-status.json" in the app-data folder, shared with the runtime:
// the shell reads and rewrites only its list `bad_versions` (versions that failed their first
// launch, oldest first, at most 20) and keeps every other member as it finds it. Also the text of
// the tray item `update-status` from the runtime's status answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"

namespace vostrel::update {

inline constexpr std::size_t kMaxBadVersions = 20;

using BadVersions = std::vector<std::string>;

// The list, or why it cannot be read (a missing record is the empty list). The record is read as a
// regular file only, up to 1 MiB: a link, FIFO or folder in its place is refused at once (and
// logged), never followed or waited on.
std::expected<BadVersions, std::string> read_bad_versions(const common::Path& app_data);
std::expected<BadVersions, std::string> bad_versions_from_status(const std::optional<std::string>& record_text);
// The strings among the items that pass the version-text rule, in order.
BadVersions keep_valid_versions(const common::Json& items);
void remove_version_from_list(BadVersions& list, std::string_view version);
// The record text with the version added last (once), the list cut to its last 20 entries; written
// compact, keys in byte order (the reader takes an indented record too).
std::string add_bad_version(const std::optional<std::string>& record_text, std::string_view version);
// True when the list cannot be read or holds the version.
bool version_is_bad(const std::expected<BadVersions, std::string>& list, std::string_view version);
// Adds the version to the record on disk unless it is there already. A record that cannot be read
// is replaced by one that lists the version; a record in a refused shape is also logged.
common::IoResult<void> record_bad_version(const common::Path& app_data, std::string_view version);

inline constexpr const char* kUpdateStatusApplied = "Update health check pending";
inline constexpr const char* kUpdateStatusRolledBack = "Update rolled back";
inline constexpr const char* kUpdateStatusConfirmed = "Update confirmed";
inline constexpr const char* kUpdateStatusNoneInstalled = "No update installed yet";
inline constexpr const char* kUpdateStatusUnavailable = "Update status unavailable";

// The tray text for the runtime's status answer (its member update.state): "applied", "rolled-back",
// "confirmed", and "baseline" (no update was ever installed here) each have theirs; anything else,
// or an answer that is not JSON, is "Update status unavailable".
std::string update_status_item_text(std::string_view status_text);

}  // namespace vostrel::update
