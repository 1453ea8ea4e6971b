#include "installer/program_folder_swap.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "install_contract/folder_copy.hpp"
#include "install_contract/program_folder.hpp"
#include "install_contract/program_folder_leftovers.hpp"
#include "installer/folder_flush.hpp"
#include "platform/paths.hpp"

namespace vostrel::installer {

namespace {

using install_contract::kLeftoverNew;
using install_contract::kLeftoverOld;
using install_contract::leftover_name;

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The program's own folder: a real folder (not a link) holding the marker.
bool is_own_folder(const common::Path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat((folder / platform::kProgramFolderMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<HeldLock, std::string> wait_for_lock(const common::Path& lock_path, common::Clock& clock,
                                                   std::chrono::milliseconds wait) {
  common::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_text("open " + lock_path.string(), errno));
  const auto deadline = clock.monotonic_now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(errno_text("flock " + lock_path.string(), errno));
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
  const auto refuse = [](std::string why) -> std::expected<void, SwapError> {
    return std::unexpected(SwapError{SwapFailure::NotAProgramFolder, std::move(why)});
  };
  if (!job.install_folder.is_absolute()) return refuse("not a program folder: " + job.install_folder.string());
  auto lock = wait_for_lock(job.lock_path, clock, env.lock_wait);
  if (!lock) return std::unexpected(SwapError{SwapFailure::ProgramHeld, lock.error()});
  stage(SwapStage::LockTaken);

  // What a stopped installer left is settled first, so the installed folder is whole again; then
  // only the program's own folder is replaced, and only by a complete one.
  auto settled = install_contract::settle_program_folder(job.install_folder);
  if (!is_own_folder(job.install_folder))
    return refuse(settled ? "not a program folder: " + job.install_folder.string() : settled.error());
  if (auto complete = install_contract::check_program_folder(job.new_folder); !complete)
    return refuse("not a complete program folder: " + complete.error());

  const long pid = static_cast<long>(::getpid());
  const common::Path fresh = leftover_name(job.install_folder, kLeftoverNew, pid);
  const common::Path aside = leftover_name(job.install_folder, kLeftoverOld, pid);
  const auto fail = [&](SwapFailure kind, std::string why) -> std::expected<void, SwapError> {
    (void)common::remove_tree_nofollow(fresh);
    return std::unexpected(SwapError{kind, std::move(why)});
  };
  // Beside the old folder, so the swap is a rename on one file system; modes kept.
  struct stat st {};
  if (::stat(job.install_folder.c_str(), &st) != 0 || ::mkdir(fresh.c_str(), 0700) != 0)
    return fail(SwapFailure::Copy, errno_text("make " + fresh.string(), errno));
  stage(SwapStage::CopyBegun);
  if (auto copied = install_contract::copy_dir_recursive(job.new_folder, fresh); !copied)
    return fail(SwapFailure::Copy, "copy: " + copied.error().message);
  if (::chmod(fresh.c_str(), st.st_mode & 07777) != 0)
    return fail(SwapFailure::Copy, errno_text("mode of " + fresh.string(), errno));
  // The copy is checked as the source was: a folder that changed while it was copied is not used.
  if (auto complete = install_contract::check_program_folder(fresh); !complete)
    return fail(SwapFailure::NotAProgramFolder, "not a complete program folder: " + complete.error());
  if (auto flushed = flush_folder_tree(fresh); !flushed) return fail(SwapFailure::Copy, flushed.error());
  stage(SwapStage::NewFolderLaid);

  // One step where the file system can: the new folder at the program's name, the old one at
  // `fresh`. Else two renames: the old folder to `aside`, the new one to the program's name.
  if (env.exchange &&
      ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, job.install_folder.c_str(), RENAME_EXCHANGE) == 0) {
    (void)flush_folder_entries(job.install_folder.parent_path());
  } else {
    if (env.exchange && errno != EINVAL && errno != ENOSYS)
      return fail(SwapFailure::Swap, errno_text("exchange " + job.install_folder.string(), errno));
    if (::rename(job.install_folder.c_str(), aside.c_str()) != 0)
      return fail(SwapFailure::Swap, errno_text("rename " + job.install_folder.string(), errno));
    stage(SwapStage::OldSetAside);
    if (::rename(fresh.c_str(), job.install_folder.c_str()) != 0) {
      const int err = errno;
      (void)::rename(aside.c_str(), job.install_folder.c_str());
      return fail(SwapFailure::Swap, errno_text("rename " + fresh.string(), err));
    }
    (void)flush_folder_entries(job.install_folder.parent_path());
  }
  stage(SwapStage::Swapped);
  // The old folder is at `fresh` (exchanged) or at `aside` (two renames); both go.
  (void)common::remove_tree_nofollow(fresh);
  (void)common::remove_tree_nofollow(aside);
  stage(SwapStage::OldRemoved);
  return {};
}

}  // namespace vostrel::installer
