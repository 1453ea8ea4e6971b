// The copy of a program folder, as the install keeps one for a rollback and the installer lays a
// new folder down beside the installed one: files and subfolders with their modes, symbolic links
// neither copied nor followed.
#pragma once

#include "common/io.hpp"

namespace vostrel::install_contract {

// Copies the folder's files and subfolders into the destination (made with its parents), modes
// kept; symbolic links are neither copied nor followed. The first error is returned.
common::IoResult<void> copy_dir_recursive(const common::Path& source, const common::Path& destination);

}  // namespace vostrel::install_contract
