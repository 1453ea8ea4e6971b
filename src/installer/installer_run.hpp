// Our installer program ("vostrel-installer", installed beside the program and packed at the top
// level of every update package as "vostrel-installer.run"). It takes the argument table and the
// environment of install_contract/installer_args.hpp: the folder it replaces comes from the
// launching program; the new folder is "program" beside the installer. When it runs from the
// unpacked package it removes that folder when it is done, whatever the outcome. Started with
// "--restore" or "--say" as its first argument it is the restore helper instead
// (installer/restore_helper.hpp).
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "install_contract/installer_args.hpp"
#include "installer/program_folder_swap.hpp"

namespace vostrel::installer {

using install_contract::InstallerArgs;
using install_contract::parse_installer_args;

inline constexpr const char* kInstallerFailedPrefix = "update: the installer did not replace the program (";
inline constexpr const char* kInstallerFailedSuffix = "); the installed version stays";
inline constexpr const char* kInstallerStartFailedPrefix = "update: the installer could not start the program (";

struct InstallerJob {
  SwapJob swap;
  common::Path event_log;  // empty: failures are not written anywhere
  InstallerArgs args;
  // The unpacked package this installer runs from, removed when it is done; empty: none.
  common::Path package_folder;
};

// The job of this start: the installer's own folder (from the running file), the program folder
// named by the launching program's environment, the package folder it names when that is the
// installer's own folder, the single-instance lock and the event log of the user's app-data folder.
std::expected<InstallerJob, std::string> installer_job(const std::vector<std::string>& args);

struct InstallerEnv {
  SwapEnv swap{};
  // Starts the program detached with its arguments; the default is the platform's.
  std::function<common::IoResult<pid_t>(const std::string&, const std::vector<std::string>&)> start_program{};
};

// Replaces the folder and, on "/R", starts the program from its usual path: the new one, or the
// old one when the replacement failed, then removes the package folder. A failure writes one line
// to the event log. The exit code: 0 when the new folder is in place, 1 otherwise.
int run_installer(const InstallerJob& job, const InstallerEnv& env = {});

int installer_main(int argc, char** argv);

}  // namespace vostrel::installer
