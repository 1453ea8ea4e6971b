#include "installer/program_folder_swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/paths.hpp"
#include "update/update_install.hpp"

namespace vostrel::installer {

namespace {

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Removes what an earlier installer left beside the install folder when it was stopped halfway.
void remove_leftovers(const common::Path& install_folder) {
  const common::Path parent = install_folder.parent_path();
  const std::string new_prefix = "." + install_folder.filename().string() + ".new-";
  const std::string old_prefix = "." + install_folder.filename().string() + ".old-";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(new_prefix) || name.starts_with(old_prefix)) doomed.emplace_back(name);
  }
  dir.reset();
  for (const auto& name : doomed) (void)common::remove_tree_nofollow(parent / name);
}

bool is_marked(const common::Path& folder) {
  struct stat st {};
  return ::lstat((folder / platform::kProgramFolderMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> flush_file_system(const common::Path& folder) {
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text("open " + folder.string(), errno));
  if (::syncfs(fd.get()) != 0) return std::unexpected(errno_text("syncfs " + folder.string(), errno));
  return {};
}

// Puts `fresh` at `target` and the folder that was there at `fresh`, in one step where the file
// system can; else in two renames, the second undone when it fails.
std::expected<void, std::string> swap_folders(const common::Path& fresh, const common::Path& target,
                                              const common::Path& aside) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno_text("exchange " + target.string(), errno));
  if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(errno_text("rename " + target.string(), errno));
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return std::unexpected(errno_text("rename " + fresh.string(), err));
  }
  // The old folder is at `aside` now; the caller removes the name `fresh`, which is gone.
  return {};
}

}  // namespace

common::Path staging_name(const common::Path& install_folder, std::string_view kind, long pid) {
  return install_folder.parent_path() /
         ("." + install_folder.filename().string() + "." + std::string(kind) + "-" + std::to_string(pid));
}

std::expected<HeldLock, std::string> wait_for_lock(const common::Path& lock_path, common::Clock& clock,
                                                   std::chrono::milliseconds wait) {
  common::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_text("open " + lock_path.string(), errno));
  const auto deadline = clock.monotonic_now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text("flock " + lock_path.string(), errno));
    if (clock.monotonic_now() >= deadline) return std::unexpected("the program did not end in time");
    clock.sleep_for(kLockPoll);
  }
  return HeldLock(std::move(fd));
}

std::expected<void, SwapError> replace_program_folder(const SwapJob& job, const SwapEnv& env) {
  common::Clock& clock = env.clock ? *env.clock : common::system_clock();
  const auto stage = [&](SwapStage s) {
    if (env.on_stage) env.on_stage(s);
  };
  // Only the program's own marked folder is replaced, and only by a marked folder.
  if (!job.install_folder.is_absolute() || !is_marked(job.install_folder))
    return std::unexpected(SwapError{SwapFailure::NotAProgramFolder, "not a program folder: " + job.install_folder.string()});
  if (!is_marked(job.new_folder))
    return std::unexpected(SwapError{SwapFailure::NotAProgramFolder, "no program folder at " + job.new_folder.string()});

  auto lock = wait_for_lock(job.lock_path, clock, env.lock_wait);
  if (!lock) return std::unexpected(SwapError{SwapFailure::ProgramHeld, lock.error()});
  stage(SwapStage::LockTaken);

  remove_leftovers(job.install_folder);
  const long pid = static_cast<long>(::getpid());
  const common::Path fresh = staging_name(job.install_folder, "new", pid);
  const common::Path aside = staging_name(job.install_folder, "old", pid);
  const auto fail = [&](SwapFailure kind, std::string why) -> std::expected<void, SwapError> {
    (void)common::remove_tree_nofollow(fresh);
    return std::unexpected(SwapError{kind, std::move(why)});
  };
  // Beside the old folder, so the swap is a rename on one file system; modes kept.
  if (auto copied = update::copy_dir_recursive(job.new_folder, fresh); !copied)
    return fail(SwapFailure::Copy, "copy: " + copied.error().message);
  struct stat st {};
  if (::stat(job.install_folder.c_str(), &st) != 0 || ::chmod(fresh.c_str(), st.st_mode & 07777) != 0)
    return fail(SwapFailure::Copy, errno_text("mode of " + fresh.string(), errno));
  if (auto flushed = flush_file_system(fresh); !flushed) return fail(SwapFailure::Copy, flushed.error());
  stage(SwapStage::NewFolderLaid);

  if (auto swapped = swap_folders(fresh, job.install_folder, aside); !swapped) return fail(SwapFailure::Swap, swapped.error());
  (void)flush_file_system(job.install_folder.parent_path());
  stage(SwapStage::Swapped);
  // The old folder is at `fresh` (exchanged) or at `aside` (two renames); both go.
  (void)common::remove_tree_nofollow(fresh);
  (void)common::remove_tree_nofollow(aside);
  stage(SwapStage::OldRemoved);
  return {};
}

}  // namespace vostrel::installer
