// The check that a folder holding this user's files cannot be changed by another account: a real
// folder (not a link), owned by the effective user, and writable by neither its group nor others.
// The program refuses to start on a folder that fails it, rather than write where others plant.
#pragma once

#include <expected>
#include <string>

#include "common/io.hpp"

namespace vostrel::common {

// The reason in words ("is owned by another user (uid 65534)", "is writable by other users (mode
// 0777)", "is a link", "is not a folder", or the system's error); the caller names the folder.
std::expected<void, std::string> check_private_folder(const Path& folder);

}  // namespace vostrel::common
