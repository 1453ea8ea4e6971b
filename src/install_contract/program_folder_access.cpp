#include "install_contract/program_folder_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vostrel::install_contract {

namespace {

std::unexpected<ReplaceProblem> problem(const common::Path& folder, std::string reason) {
  return std::unexpected(ReplaceProblem{folder, std::move(reason)});
}

// Whether the folder is the root of a mount: the kernel says so where it can, else the folder
// lies on another device than the folder holding it.
bool is_mount_root(const common::Path& folder, const struct stat& folder_st, const struct stat& parent_st) {
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return folder_st.st_dev != parent_st.st_dev;
}

}  // namespace

std::expected<void, ReplaceProblem> check_program_folder_replaceable(const common::Path& program_folder) {
  const common::Path parent = program_folder.parent_path();
  struct stat folder_st {};
  struct stat parent_st {};
  if (::lstat(program_folder.c_str(), &folder_st) != 0)
    return problem(program_folder, "cannot look at " + program_folder.string() + ": " + std::strerror(errno));
  if (::stat(parent.c_str(), &parent_st) != 0)
    return problem(parent, "cannot look at " + parent.string() + ": " + std::strerror(errno));
  // The new folder is made beside the program folder, and both are renamed there.
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    if (err == EROFS) return problem(parent, parent.string() + " is on a read-only file system");
    return problem(parent,
                   "cannot make or rename entries beside " + program_folder.string() + ": " + std::strerror(err));
  }
  // In a sticky folder only the owner of an entry, or of the folder, may rename the entry.
  const uid_t user = ::geteuid();
  if ((parent_st.st_mode & S_ISVTX) != 0 && user != 0 && parent_st.st_uid != user && folder_st.st_uid != user)
    return problem(program_folder,
                   parent.string() + " is sticky and " + program_folder.string() + " belongs to another user");
  if (is_mount_root(program_folder, folder_st, parent_st))
    return problem(program_folder, program_folder.string() + " is a mount point, which cannot be renamed");
  return {};
}

}  // namespace vostrel::install_contract
