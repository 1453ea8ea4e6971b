// Whether this user can replace the program folder the way our installer does: the installer
// makes ".<name>.new-<pid>" in the folder that holds the program folder, lays the new program
// folder down there and renames the two within that folder. That takes, for the user the program
// runs as:
//   - search and write permission on the folder holding the program folder, on a file system
//     mounted writable (else the new folder cannot be made);
//   - where that folder is sticky, owning it or the program folder (else the program folder
//     cannot be renamed);
//   - a program folder that is not a mount point (a mount point is never renamed).
// The updater asks this before it downloads or installs anything, so an update that cannot be put
// in place is never fetched, offered or started; the answer names the folder that needs write
// access.
#pragma once

#include <expected>
#include <string>

#include "common/io.hpp"

namespace vostrel::install_contract {

struct ReplaceProblem {
  // The folder this user needs write access to: the folder holding the program folder, or (a
  // sticky parent, a mount point) the program folder itself.
  common::Path folder;
  // Why, in plain words with the system's error where there is one.
  std::string reason;
};

// Nothing when the installer's swap can replace the folder for this (effective) user.
std::expected<void, ReplaceProblem> check_program_folder_replaceable(const common::Path& program_folder);

}  // namespace vostrel::install_contract
