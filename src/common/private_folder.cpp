/*
 * Creates a user's private folder and checks that one is private. The two steps are separate:
 * making accepts whatever already exists at the path, and only the check looks at type, owner and
 * mode. Both report failures as an IoError with a kind and a text.
 */
#include "common/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vostrel::common {

namespace {

// The failed call's error, in the words "<what>: <the system's text>".
std::unexpected<IoError> call_failed(int err, const std::string& what) {
  return io_fail(io_error_kind_from_errno(err), what + ": " + std::strerror(err));
}

}  // namespace

IoResult<void> check_private_folder(const Path& folder) {
  struct stat meta {};
  // lstat looks at the last path component itself, so a link is seen as a link and not as its
  // target.
  if (::lstat(folder.c_str(), &meta) != 0) return call_failed(errno, "cannot be read");
  if (S_ISLNK(meta.st_mode)) return invalid_input("is a link");
  if (!S_ISDIR(meta.st_mode)) return io_fail(IoErrorKind::NotADirectory, "is not a folder");
  if (meta.st_uid != ::geteuid())
    return io_fail(IoErrorKind::PermissionDenied, "is owned by another user (uid " + std::to_string(meta.st_uid) + ")");
  // One write bit for group or others is enough to fail, and a sticky bit does not excuse it: mode
  // 1777 is refused like 0777.
  if (meta.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    // The mask drops the file-type bits, leaving at most four octal digits, which fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(meta.st_mode & 07777));
    return io_fail(IoErrorKind::PermissionDenied, std::string("is writable by other users (mode ") + mode + ")");
  }
  return {};
}

IoResult<void> make_private_folder(const Path& folder) {
  // The missing folders, deepest first, up to the first that exists (or the root).
  std::vector<Path> missing;
  // With only /a existing, /a/b/c collects /a/b/c and then /a/b. A relative path ends at its empty
  // parent, the root at being its own parent.
  for (Path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat meta {};
    if (::lstat(at.c_str(), &meta) == 0) break;
    if (const int err = errno; err != ENOENT) return call_failed(err, "lstat " + at.string());
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  // Walked backwards so that each parent exists before its child is made. The process umask can
  // still clear bits of either mode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = *it == folder ? 0700 : 0777;
    if (::mkdir(it->c_str(), mode) != 0) {
      if (const int err = errno; err != EEXIST) return call_failed(err, "mkdir " + it->string());
    }
  }
  return {};
}

}  // namespace vostrel::common
