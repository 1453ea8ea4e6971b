// The pending update record "update-staging/pending.json" in the app-data folder: which version an
// install replaced (`from`), which it installed (`to`) and how many starts of the new version have
// happened without a verdict (`tries`). Every start of the new version counts itself; an orderly
// quit gives one start back; a record that does not read is no record.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.hpp"

namespace vostrel::update {

inline constexpr std::uint32_t kTriesExhausted = std::numeric_limits<std::uint32_t>::max();
// A start that counts this many tries (or more) rolls the version back at once.
inline constexpr std::uint32_t kRollbackAtTries = 4;

struct PendingUpdate {
  std::string from;
  std::string to;
  std::uint32_t tries = 0;
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

common::Path pending_update_path(const common::Path& app_data);
// The record's text: {"from":..,"to":..,"tries":N}, compact, no final line feed. The reader takes
// an indented record too.
std::string pending_update_text(std::string_view from, std::string_view to, std::uint32_t tries);
// The record, or none when the file is missing, unreadable, not UTF-8, not JSON, or a version
// fails the version-text rule. A `tries` that is missing or null is 0; anything but a
// non-negative integer, or 4294967295 and above, is 4294967295.
// A link, FIFO or folder at "update-staging" or at the record, or a record over 64 KiB, is no record
// and is logged as refused.
std::optional<PendingUpdate> read_pending_update(const common::Path& app_data);
// The same, with the error of a record that is there but cannot be read.
common::IoResult<std::optional<PendingUpdate>> read_pending_update_checked(const common::Path& app_data);
std::optional<PendingUpdate> parse_pending_update(std::string_view text);
// Writes "pending.json.<pid>.tmp" in "update-staging", flushes it and moves it over the record.
// The folder is not made here: a missing folder is an error, and so is a link in its place.
common::IoResult<void> write_pending_update(const common::Path& app_data, std::string_view from, std::string_view to,
                                            std::uint32_t tries);
// Removes the record (a link as a link); a missing record or folder is success, a link in place of
// "update-staging" is an error.
common::IoResult<void> remove_pending_update(const common::Path& app_data);

// Counts this start: a record naming the running version is written back with one try more
// (4294967295 stays, and a failed write makes the count 4294967295); any other record comes back
// as read and unwritten.
std::optional<PendingUpdate> count_update_launch(const common::Path& app_data, std::string_view running_version);
// True when the counted record says this start must roll the version back.
bool rollback_due(const std::optional<PendingUpdate>& counted, std::string_view running_version);
// Gives one counted start back when the record names the running version with a readable count
// (0 stays 0); the error is that of the record's write. No such record: nothing to do.
common::IoResult<void> give_back_launch(const common::Path& app_data, std::string_view running_version);

}  // namespace vostrel::update
