// The restore note "update-rollback/restore-failed.txt": our installer's restore mode leaves its
// result code there when it could not put the earlier version back; the next start logs it once
// (UpdateRoad::report_unfinished_restore) and lets it go.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::update {

// The note holds the result code of our installer's restore mode (installer/restore_helper.hpp).
inline constexpr std::string_view kRestoreNotePrefix =
    "update: the restore of the earlier version did not finish (restore code ";
inline constexpr std::string_view kRestoreNoteSuffix = "); install Vostrel again from the website";
// A note is a result code; a longer one is read this far, and logged this far.
inline constexpr std::size_t kRestoreNoteReadCap = 64 * 1024;
inline constexpr std::size_t kRestoreNoteLogCap = 256;
inline constexpr std::string_view kRestoreNoteCutPrefix = " [note cut to its first ";
inline constexpr std::string_view kRestoreNoteCutSuffix = " bytes]";

// The restore note's log line: the note trimmed, at most kRestoreNoteLogCap bytes of it (cut at a
// character boundary, the cut said at the end of the line), every control character replaced by
// U+FFFD so that the line stays one line; none when the note does not read as UTF-8. `whole` is
// false when the note was only read up to kRestoreNoteReadCap: a character cut by that read is
// not held against it, and the line says it was cut.
std::optional<std::string> restore_failed_line(std::string_view note, bool whole = true);

}  // namespace vostrel::update
