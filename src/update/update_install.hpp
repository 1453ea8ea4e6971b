// The install of an approved update: the staged package is proved unchanged, a complete copy of
// the installed program folder is kept for a rollback, the pending record ties the next starts to
// the new version, the sidecar stops and the installer takes over. Whatever goes wrong before the
// installer starts leaves the installed version in charge: the record goes, one line is logged
// and the program restarts. Only the program's own marked folder is ever copied or replaced. The
// package is never held in memory: its digest is checked from the open file, and the launch
// unpacks that same open file in pieces and checks its digest again afterwards.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.hpp"
#include "install_contract/program_folder_access.hpp"
#include "update/installer_launch.hpp"
#include "update/kept_copy.hpp"
#include "update/ready_update.hpp"
#include "update/road_files.hpp"

namespace vostrel::update {

inline constexpr const char* kInstallDidNotHappen =
    "update: the install did not happen; restarting the installed version";

// What the install asks of the application around it.
struct InstallSteps {
  // The sidecar's quit sequence, run to its end before the installer starts; empty where no
  // sidecar runs (the bootstrap application).
  std::function<void()> stop_sidecar{};
  // Starts the program anew (the platform's restart); called once whatever the outcome.
  std::function<void()> restart{};
  // The running program file; empty: the system's answer.
  common::Path program{};
  // The event log; empty: log_event.
  std::function<void(std::string_view)> log{};
  // The installer launch's environment (its program folder is set from the install folder).
  LaunchEnvironment launch{};
};

// "Updates need write access to <folder>": the tray's text when the program folder cannot be
// replaced by this user.
std::string write_access_text(const common::Path& folder);
// The event log's line for it: "update: Updates need write access to <folder> (<why>)".
std::string write_access_log_line(const install_contract::ReplaceProblem& problem);

// Why the program folder the install would replace cannot be replaced by this user; none when it
// can, and none when the program (empty: the running one) runs from no marked program folder of
// ours (the install refuses that for its own reason).
std::optional<install_contract::ReplaceProblem> program_folder_problem(const common::Path& program);

// update-rollback/<version>/app in the app-data folder.
common::Path kept_copy_path(const common::Path& app_data, std::string_view version);

// True when the path equals the folder or lies below it, part by part.
bool path_within(const common::Path& path, const common::Path& folder);

// Why an install did not happen; in every case nothing was started.
enum class InstallRefusal {
  PackageUnreadable,     // the staged package is not a regular file that opens and reads
  PackageChanged,        // its digest is not the one that was verified
  BadRunningVersion,     // the running version cannot name the kept copy's folder
  ProgramUnknown,        // the running program file cannot be found
  NotMarkedFolder,       // the program does not run from its own marked program folder
  AppDataInsideProgram,  // the app-data folder lies inside the program folder, or either cannot be resolved
  FolderNotReplaceable,  // this user cannot replace the program folder (the line says which folder needs access)
  KeptCopyFailed,        // the rollback folder or the kept copy could not be made
  PendingRecordFailed,   // the pending record could not be written
  LaunchFailed,          // the installer launch returned an error
};

// The install. It succeeds only when a launch returns without error, which a real launch never
// does: it ends the process.
std::expected<void, InstallRefusal> install_staged_update(const ReadyUpdateRecord& ready, std::string_view from,
                                                          const common::Path& app_data, const InstallSteps& steps);

// Takes the waiting update out and installs it; nothing waiting: returns without a restart. An
// install that did not happen removes the pending record and logs the line; then, in every case,
// the program restarts.
void install_ready_update(ReadyUpdate& ready, std::string_view from, const common::Path& app_data,
                          const InstallSteps& steps);

}  // namespace vostrel::update
