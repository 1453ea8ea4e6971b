// The check that a folder holding this user's files cannot be changed by another account: a real
// folder (not a link), owned by the effective user, and writable by neither its group nor others.
// The program refuses to start on a folder that fails it, rather than write where others plant.
// Beside it, the making of such a folder where none is yet.
#pragma once

#include "common/io.hpp"

namespace vostrel::common {

// The reason's kind and words ("is owned by another user (uid 65534)", "is writable by other users
// (mode 0777)", "is a link", "is not a folder", or "cannot be read: " and the system's error); the
// caller names the folder.
IoResult<void> check_private_folder(const Path& folder);

// Makes the folder and the folders above it that are missing; the folder itself private to this
// user (0700), the ones above with the usual mode. A folder made meanwhile by another start is
// fine. On failure the reason names the call that failed, its folder and the system's error
// ("mkdir /data: Permission denied"); what was made before it stays.
IoResult<void> make_private_folder(const Path& folder);

}  // namespace vostrel::common
