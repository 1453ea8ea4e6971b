/*
 * Finds the user's data folder and the program's own folder from the environment, the password
 * database and a marker file. The lookups build on each other, application folder on data home and
 * data home on profile folder, and an empty result is passed up to the caller. No folder is
 * created or checked for existence here.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace vostrel::platform {

std::optional<common::Path> profile_dir() {
  // A relative HOME is passed over, as it would change meaning with the working directory.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return common::Path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return common::Path(pw->pw_dir);
  return std::nullopt;
}

std::optional<common::Path> local_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return common::Path(xdg);
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<common::Path> marked_program_folder(const common::Path& program) {
  const common::Path folder = program.parent_path();
  // A bare file name has no parent; joining the marker to it would search the working directory.
  if (folder.empty()) return std::nullopt;
  struct stat st {};
  if (::lstat((folder / kProgramFolderMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return folder;
}

std::optional<common::Path> program_folder() {
  auto program = current_exe_path();
  if (!program) return std::nullopt;
  return marked_program_folder(*program);
}

std::optional<common::Path> app_data_dir() {
  auto base = local_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace vostrel::platform
