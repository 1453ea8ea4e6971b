// Our installer's work on the file system: it waits (bounded) until the old program has let go of
// its single-instance lock, lays the new program folder down beside the old one, flushes it, and
// swaps the two with renames on the same file system; the old folder goes only once the new one is
// in place. Only a complete program folder (install_contract/program_folder.hpp) is laid down, and
// only the program's own marked folder is replaced. What an installer stopped at any instruction
// leaves is settled by the next one before it begins, and by the program at its start
// (install_contract/program_folder_leftovers.hpp gives the rule).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "common/clock.hpp"
#include "common/io.hpp"

namespace vostrel::installer {

inline constexpr std::chrono::seconds kLockWait{60};
inline constexpr std::chrono::milliseconds kLockPoll{50};

// Why a replacement did not happen.
enum class SwapFailure {
  NotAProgramFolder,  // the install folder is not the program's own, or the new folder is not complete
  ProgramHeld,        // the program's single-instance lock could not be taken within the wait
  Copy,               // the new folder could not be laid down beside the old one
  Swap,               // the renames that put it in place failed
};

struct SwapError {
  SwapFailure kind = SwapFailure::Copy;
  std::string message;
};

// Points in the work an observer sees (for a test that stops the installer at each step):
// the lock is held; the new folder exists beside the old one, still empty; it is laid down whole;
// (two renames only) the old folder is set aside and the program's name is free; the new folder
// is in place; the old one is gone.
enum class SwapStage { LockTaken, CopyBegun, NewFolderLaid, OldSetAside, Swapped, OldRemoved };

struct SwapJob {
  common::Path new_folder;      // the package's program folder
  common::Path install_folder;  // the marked folder being replaced
  common::Path lock_path;       // the running program's single-instance lock file
};

struct SwapEnv {
  common::Clock* clock = nullptr;  // none: the system clock
  std::chrono::milliseconds lock_wait = kLockWait;
  std::function<void(SwapStage)> on_stage{};
  // False: the two renames, as where the file system refuses the one-step exchange.
  bool exchange = true;
};

// Holds the lock until destroyed.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return static_cast<bool>(fd_); }

 private:
  common::UniqueFd fd_;
};

// Takes the lock, waiting at most `wait` on the clock; an error text when it stays taken.
std::expected<HeldLock, std::string> wait_for_lock(const common::Path& lock_path, common::Clock& clock,
                                                   std::chrono::milliseconds wait);

// The whole replacement. The lock is held until it returns. What a stopped installer left is
// settled first; then a new folder that is not complete, or an install folder that is not the
// program's own, is refused before anything else is touched. On an error the install folder is
// the old one, whole, and nothing of the attempt is left beside it.
std::expected<void, SwapError> replace_program_folder(const SwapJob& job, const SwapEnv& env = {});

}  // namespace vostrel::installer
