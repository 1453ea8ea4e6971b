// Where the program keeps its files: the local application-data folder (on Linux the XDG data
// home) and the user's profile folder.
#pragma once

#include <optional>

#include "common/io.hpp"

namespace vostrel::platform {

inline constexpr const char* kAppIdentifier = "com.vostrox.shell";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none when neither is known.
std::optional<common::Path> local_data_dir();
// The local data folder joined with the identifier "com.vostrox.shell".
std::optional<common::Path> app_data_dir();
// $HOME, else the password database's home folder.
std::optional<common::Path> profile_dir();

}  // namespace vostrel::platform
