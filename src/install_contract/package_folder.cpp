/*
 * Uses flock on a package folder as the sign that someone works in it. lock_package_folder returns
 * the descriptor that carries the lock, so the caller must keep it open for as long as it needs
 * the folder. remove_stale_package_folders tries the same lock without waiting and deletes only
 * where it gets it.
 */
#include "install_contract/package_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vostrel::install_contract {

namespace {

constexpr std::chrono::milliseconds kLockPoll{50};

}  // namespace

std::expected<common::UniqueFd, std::string> lock_package_folder(const common::Path& folder, common::Clock& clock,
                                                                 std::chrono::milliseconds wait) {
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected("open " + folder.string() + ": " + std::strerror(errno));
  const auto deadline = clock.monotonic_now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected("flock " + folder.string() + ": " + std::strerror(errno));
    // Tested after an attempt, so a wait of zero still tries once. With a wait of 120 ms the tries
    // fall at about 0, 50, 100 and 150 ms.
    if (clock.monotonic_now() >= deadline) return std::unexpected("the package folder stayed in use");
    clock.sleep_for(kLockPoll);
  }
  return fd;
}

void remove_stale_package_folders(const common::Path& temp_root, std::string_view app_name) {
  const std::string prefix = std::string(app_name) + "-";
  // Names are gathered first so that nothing is deleted while the directory is being read.
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(temp_root.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      // The search starts behind the prefix: for "vostrel", "vostrel-1.2-updater-ab" matches and
      // "vostrel-updater-ab" does not.
      if (name.starts_with(prefix) && name.find(kPackageFolderInfix, prefix.size()) != std::string_view::npos)
        names.emplace_back(name);
    }
  }
  for (const auto& name : names) {
    const common::Path folder = temp_root / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Removed while held, so nobody starts on it meanwhile.
    (void)common::remove_tree_nofollow(folder);
  }
}

}  // namespace vostrel::install_contract
