#include "install_contract/program_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/paths.hpp"

namespace vostrel::install_contract {

static_assert(kLayoutMarker == std::string_view(platform::kProgramFolderMarker));

namespace {

// The entry at the path, not followed, when this user or the system owns it: another account's
// folder or file beside the program folder is never taken for the program's own.
std::expected<struct stat, std::string> entry_of(const common::Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return std::unexpected(path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  return st;
}

}  // namespace

std::expected<void, std::string> check_program_folder(const common::Path& folder) {
  auto self = entry_of(folder);
  if (!self) return std::unexpected(self.error());
  if (!S_ISDIR(self->st_mode)) return std::unexpected(folder.string() + " is not a folder");
  const common::Path marker_path = folder / std::string(kLayoutMarker);
  auto marker = entry_of(marker_path);
  if (!marker) return std::unexpected(marker.error());
  if (!S_ISREG(marker->st_mode)) return std::unexpected(marker_path.string() + " is not a file");
  for (const std::string_view name : kLayoutPrograms) {
    const common::Path path = folder / std::string(name);
    auto program = entry_of(path);
    if (!program) return std::unexpected(program.error());
    if (!S_ISREG(program->st_mode) || (program->st_mode & S_IXUSR) == 0)
      return std::unexpected(path.string() + " is not an executable file");
  }
  return {};
}

}  // namespace vostrel::install_contract
