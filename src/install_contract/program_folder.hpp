// A program folder is complete or it is not used. A folder counts as the program's own, complete
// folder only when it is a real folder (not a link) holding the marker as a regular file and every
// program of the installed layout (cmake/program-folder.cmake) as an executable regular file, the
// folder and each of these owned by the user at work or by the system (root, a system install). The
// installer replaces the installed folder only with such a folder, the restore helper puts back
// only such a kept copy, and a folder left by a stopped installer is taken only when it is one.
#pragma once

#include <expected>
#include <string>

#include "common/io.hpp"
#include "install_contract/program_layout.hpp"

namespace vostrel::install_contract {

// The program itself: the first program of the layout.
inline constexpr std::string_view kProgramName = kLayoutPrograms.front();

// Nothing when the folder is complete; else what is missing or wrong, with its path.
std::expected<void, std::string> check_program_folder(const common::Path& folder);

}  // namespace vostrel::install_contract
