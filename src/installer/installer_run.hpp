// Our installer program ("vostrel-installer", installed beside the program and packed at the top
// level of every update package as "vostrel-installer.run"). It takes the NSIS argument table the
// installer launch builds: "/S" or "/P" (no window either way), "/R" (start the program
// afterwards), "/UPDATE", then "/ARGS" and the program's arguments, which run to the end. The
// folder it replaces comes from the launching program; the new folder is "program" beside it.
// Started with "--restore" or "--say" as its first argument it is the restore helper instead
// (installer/restore_helper.hpp).
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "installer/program_folder_swap.hpp"

namespace vostrel::installer {

inline constexpr const char* kPackageProgramFolder = "program";
inline constexpr const char* kProgramFileName = "vostrel";
inline constexpr const char* kInstallerFailedPrefix = "update: the installer did not replace the program (";
inline constexpr const char* kInstallerFailedSuffix = "); the installed version stays";
inline constexpr const char* kInstallerStartFailedPrefix = "update: the installer could not start the program (";

struct InstallerArgs {
  bool restart = false;
  bool update = false;
  std::vector<std::string> program_args;
};

InstallerArgs parse_installer_args(const std::vector<std::string>& args);

struct InstallerJob {
  SwapJob swap;
  common::Path event_log;  // empty: failures are not written anywhere
  InstallerArgs args;
};

// The job of this start: the installer's own folder (from the running file), the program folder
// named by the launching program's environment, the single-instance lock and the event log of
// the user's app-data folder.
std::expected<InstallerJob, std::string> installer_job(const std::vector<std::string>& args);

struct InstallerEnv {
  SwapEnv swap{};
  // Starts the program detached with its arguments; the default is the platform's.
  std::function<common::IoResult<pid_t>(const std::string&, const std::vector<std::string>&)> start_program{};
};

// Replaces the folder and, on "/R", starts the program from its usual path: the new one, or the
// old one when the replacement failed. A failure writes one line to the event log. The exit code:
// 0 when the new folder is in place, 1 otherwise.
int run_installer(const InstallerJob& job, const InstallerEnv& env = {});

int installer_main(int argc, char** argv);

}  // namespace vostrel::installer
