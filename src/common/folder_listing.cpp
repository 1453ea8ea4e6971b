/*
 * Collects a folder's entries into a vector, passing a newly opened descriptor from a UniqueFd to
 * a DIR stream that closes it on every return.
 */
#include "common/folder_listing.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "common/unique_fd.hpp"

namespace vostrel::common {

namespace {

struct CloseListing {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

IoResult<std::vector<FolderEntry>> list_folder_at(int dir_fd) {
  // A dup would share its read position with dir_fd; opening "." gives an independent one.
  UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return sys_error(errno);
  // From here the listing owns the descriptor and closes it with itself.
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(own.get()));
  // On failure own still closes the descriptor; it is released only after success, or it would be
  // closed twice.
  if (!listing) return sys_error(errno);
  (void)own.release();
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return sys_error(errno);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(FolderEntry{std::string(name), entry->d_type});
  }
}

}  // namespace vostrel::common
