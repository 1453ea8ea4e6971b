// The restore helper: our installer program started as "vostrel-installer --restore" by a shell
// whose new version failed. It waits (bounded) for that shell to end, puts the kept copy of the
// earlier version back as the program folder the way an install lays a version down, notes a
// failure for the next start, starts the program again, and on failure tells the person.
// "vostrel-installer --say" only shows VOSTREL_SAY. Every input comes from the variables of
// install_contract/restore_contract.hpp.
//
// Result codes (the process's exit code; on failure also the note's whole text). 0 to 7 are
// success, 8 or more failure:
//    0  the kept copy is the program folder now
//    8  the kept copy could not be laid down or swapped in; the program folder is whole, unchanged
//    9  the program's single-instance lock stayed taken (the failed version still runs)
//   10  the program folder or the kept copy is missing or not a marked program folder
//   16  a variable is missing or odd: nothing was touched, no note, no start, nothing shown
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "install_contract/restore_contract.hpp"
#include "installer/program_folder_swap.hpp"

namespace vostrel::installer {

using install_contract::kAppVar;
using install_contract::kDirVar;
using install_contract::kKeptVar;
using install_contract::kNoteVar;
using install_contract::kPidVar;
using install_contract::kRestoreArg;
using install_contract::kRestoreVars;
using install_contract::kSayArg;
using install_contract::kSayVar;
using install_contract::VariableLookup;

inline constexpr int kRestored = 0;
inline constexpr int kRestoreCopyFailed = 8;
inline constexpr int kRestoreProgramHeld = 9;
inline constexpr int kRestoreNotAProgramFolder = 10;
inline constexpr int kRestoreBadVariables = 16;
// The codes from here on are failures.
inline constexpr int kRestoreFirstFailure = 8;

// How long the helper waits for the failed shell to end; it goes on either way.
inline constexpr std::chrono::seconds kShellEndWait{120};

inline constexpr const char* kNoticeTitle = "Vostrel";

inline constexpr const char* kWaitingPrefix = "update: the restore waits for process ";
inline constexpr const char* kWaitingSuffix = " to end";
inline constexpr const char* kRestoredLine = "update: the earlier version is back in place";
inline constexpr const char* kRestoreFailedPrefix = "update: the earlier version could not be put back (";
inline constexpr const char* kRestoreFailedMiddle = "); restore code ";
inline constexpr const char* kShellStillRunningLine =
    "update: the failed version still ran after the wait; the restore goes on";
inline constexpr const char* kNoteFailedPrefix = "update: the restore note could not be written (";
inline constexpr const char* kStartFailedPrefix = "update: the restored program could not be started (";
inline constexpr const char* kBadVariablesPrefix = "update: the restore helper was not started properly (";
inline constexpr const char* kBadVariablesSuffix = "); nothing was changed";
inline constexpr const char* kNoticeFailedPrefix = "update: no desktop notice could be shown (";
inline constexpr const char* kNoticeFailedMiddle = "); the message: ";

// The job handed over, with this session's lock and event log.
struct RestoreJob : install_contract::RestoreJob {
  common::Path lock_path;  // the program's single-instance lock
  common::Path event_log;  // empty: nothing is logged
};

// A variable of this process; none when it is not set.
std::optional<std::string> process_variable(std::string_view name);

// The job the six variables describe (install_contract::read_restore_job), or the first variable that is
// missing or odd. The lock and the event log are this session's.
std::expected<RestoreJob, std::string> restore_job(const VariableLookup& lookup = process_variable);

using StartProgram = std::function<common::IoResult<pid_t>(const std::string&, const std::vector<std::string>&)>;
using ShowNotice = std::function<std::expected<void, std::string>(std::string_view title, std::string_view text)>;

struct RestoreEnv {
  common::Clock* clock = nullptr;  // none: the system clock
  std::chrono::milliseconds shell_end_wait = kShellEndWait;
  std::chrono::milliseconds lock_wait = kLockWait;
  std::function<void(SwapStage)> on_stage{};
  StartProgram start_program{};  // none: detached, as the platform starts programs
  ShowNotice show_notice{};      // none: the desktop's notification
};

// The whole restore; gives the result code.
int run_restore(const RestoreJob& job, const RestoreEnv& env = {});

// Shows the text as a desktop notice, or writes it to the event log as one line when no notice
// could be shown.
void tell_person(std::string_view text, const common::Path& event_log, const ShowNotice& show = {});

// The two modes as the program runs them: 0 or a restore code.
int restore_main();
int say_main();

}  // namespace vostrel::installer
