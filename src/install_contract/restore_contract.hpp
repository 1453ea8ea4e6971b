// What a shell rolling back a failed update hands our installer program in its restore mode: the
// program's name and modes, the six environment variables and the job they carry. The shell writes
// them with restore_environment; the helper reads them back with read_restore_job.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "platform/process.hpp"

namespace vostrel::install_contract {

// Our installer program, installed beside the program, and its two restore modes.
inline constexpr std::string_view kRestoreHelperName = "vostrel-installer";
inline constexpr const char* kRestoreArg = "--restore";
inline constexpr const char* kSayArg = "--say";

//   VOSTREL_SAY            the warning shown when the restore fails (UTF-8 text, not empty)
//   VOSTREL_ROLLBACK_NOTE  the note file written on failure (absolute path)
//   VOSTREL_ROLLBACK_PID   the shell's process id (positive decimal)
//   VOSTREL_ROLLBACK_KEPT  the kept copy of the earlier version (absolute path)
//   VOSTREL_ROLLBACK_DIR   the program folder (absolute path)
//   VOSTREL_ROLLBACK_APP   the program file started at the end (absolute path)
// "--say" takes VOSTREL_SAY alone.
inline constexpr const char* kSayVar = "VOSTREL_SAY";
inline constexpr const char* kNoteVar = "VOSTREL_ROLLBACK_NOTE";
inline constexpr const char* kPidVar = "VOSTREL_ROLLBACK_PID";
inline constexpr const char* kKeptVar = "VOSTREL_ROLLBACK_KEPT";
inline constexpr const char* kDirVar = "VOSTREL_ROLLBACK_DIR";
inline constexpr const char* kAppVar = "VOSTREL_ROLLBACK_APP";
// All six, in the order they are handed over.
inline constexpr std::array<const char*, 6> kRestoreVars = {kSayVar, kNoteVar, kPidVar, kKeptVar, kDirVar, kAppVar};

// The job the six variables carry.
struct RestoreJob {
  std::string say;
  common::Path note;
  std::uint32_t pid = 0;
  common::Path kept;
  common::Path install_folder;
  common::Path program;
};

// The six variables for the job, in kRestoreVars order.
std::vector<platform::EnvVar> restore_environment(const RestoreJob& job);

// Reads a variable; none when it is not set.
using VariableLookup = std::function<std::optional<std::string>(std::string_view)>;

// The job the six variables describe, or the first one that is missing or odd (named in the text).
std::expected<RestoreJob, std::string> read_restore_job(const VariableLookup& lookup);

}  // namespace vostrel::install_contract
