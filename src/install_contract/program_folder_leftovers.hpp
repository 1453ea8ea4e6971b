// What a stopped installer leaves beside the program folder, and the rule that clears it.
//
// The installer lays the new folder down as ".<name>.new-<pid>" beside the program folder <name>
// and swaps the two: in one step (an exchange of the two names), or, where the file system refuses
// that, in two renames (<name> to ".<name>.old-<pid>", then the new folder to <name>). After an
// exchange ".<name>.new-<pid>" holds the old folder. Killed at any instruction, the installer
// leaves one of these states, and the rule below turns each into one complete program folder:
//   - <name> exists and is a complete program folder: it stays, every leftover is removed (a new
//     folder laid down halfway, the old folder after an exchange or after both renames);
//   - <name> is missing (killed between the two renames): the old folder, ".<name>.old-*", goes
//     back to <name> when it is complete, else a complete ".<name>.new-*" takes its place; the
//     other leftovers are then removed;
//   - anything else (<name> there but not complete, or nothing complete to put back): nothing is
//     touched, and the answer says why.
// Leftovers whose process (the <pid> in the name) still runs are a working installer's and are
// left alone. The installer and the restore helper apply the rule before they begin, holding the
// program's single-instance lock; the program applies it at every start.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/io.hpp"

namespace vostrel::install_contract {

inline constexpr std::string_view kLeftoverNew = "new";
inline constexpr std::string_view kLeftoverOld = "old";

// ".<name>.<kind>-<pid>" beside the program folder.
common::Path leftover_name(const common::Path& program_folder, std::string_view kind, long pid);

// The rule above. Nothing when the program folder is complete afterwards (and nothing is left
// beside it); else why not.
std::expected<void, std::string> settle_program_folder(const common::Path& program_folder);

}  // namespace vostrel::install_contract
