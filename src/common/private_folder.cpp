#include "common/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vostrel::common {

std::expected<void, std::string> check_private_folder(const Path& folder) {
  struct stat meta {};
  if (::lstat(folder.c_str(), &meta) != 0)
    return std::unexpected(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISLNK(meta.st_mode)) return std::unexpected(std::string("is a link"));
  if (!S_ISDIR(meta.st_mode)) return std::unexpected(std::string("is not a folder"));
  if (meta.st_uid != ::geteuid())
    return std::unexpected("is owned by another user (uid " + std::to_string(meta.st_uid) + ")");
  if (meta.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(meta.st_mode & 07777));
    return std::unexpected(std::string("is writable by other users (mode ") + mode + ")");
  }
  return {};
}

std::expected<void, std::string> make_private_folder(const Path& folder) {
  // The missing folders, deepest first, up to the first that exists (or the root).
  std::vector<Path> missing;
  for (Path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat meta {};
    if (::lstat(at.c_str(), &meta) == 0) break;
    if (errno != ENOENT) return std::unexpected("lstat " + at.string() + ": " + std::strerror(errno));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = *it == folder ? 0700 : 0777;
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected("mkdir " + it->string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace vostrel::common
