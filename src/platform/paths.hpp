// Where the program keeps its files: the local application-data folder (on Linux the XDG data
// home) and the user's profile folder.
#pragma once

#include <optional>

#include "common/io.hpp"

namespace vostrel::platform {

inline constexpr const char* kAppIdentifier = "com.vostrox.shell";
// The file an installed program's folder holds to say that the folder is the program's own (the
// install lays it beside the program; updates replace only such a folder).
inline constexpr const char* kProgramFolderMarker = "vostrel-program-folder";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none when neither is known.
std::optional<common::Path> local_data_dir();
// The local data folder joined with the identifier "com.vostrox.shell".
std::optional<common::Path> app_data_dir();
// $HOME, else the password database's home folder.
std::optional<common::Path> profile_dir();

// The folder of the given program file when it holds the marker as a regular file (not a link);
// none otherwise: a program run from a build folder or a shared folder like bin/ has none.
std::optional<common::Path> marked_program_folder(const common::Path& program);
// The same for the running program (its real path, links resolved).
std::optional<common::Path> program_folder();

}  // namespace vostrel::platform
