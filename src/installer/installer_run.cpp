/*
 * Works out what to replace from the running file's location and the environment, does it, and
 * answers with an exit code. installer_main turns to the restore helper when the first argument
 * asks for it; otherwise installer_job builds the job and run_installer carries it out: package
 * lock, swap, restart if asked, package removal. A failed swap is logged and does not stop the
 * later steps.
 */
#include "installer/installer_run.hpp"

#include <cstdlib>

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "install_contract/package_folder.hpp"
#include "install_contract/program_folder.hpp"
#include "installer/restore_helper.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/detached_start.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace vostrel::installer {

namespace {

void log_line(const InstallerJob& job, const std::string& line) {
  if (!job.event_log.empty()) common::append_event_line(job.event_log, line);
}

// The package folder the launching program named, when it is the folder this installer runs from.
common::Path own_package_folder(const common::Path& self) {
  const char* package = std::getenv(install_contract::kInstallerPackageFolderVar);
  // This folder is later removed with everything in it, so the variable alone does not decide: it
  // must also match the running file's own folder. The match is on the path text, so /a/x/../b
  // equals /a/b, but links are not resolved.
  if (package && *package == '/' && common::Path(package).lexically_normal() == self.parent_path())
    return self.parent_path();
  return {};
}

}  // namespace

std::expected<InstallerJob, std::string> installer_job(const std::vector<std::string>& args) {
  InstallerJob job;
  job.args = parse_installer_args(args);
  // An unknown app-data folder is no error: event_log stays empty and log_line drops its lines.
  if (auto data = platform::app_data_dir()) job.event_log = *data / common::kEventLogFile;
  auto self = platform::current_exe_path();
  if (!self) return std::unexpected(std::string("the installer's own path is unknown"));
  job.swap.new_folder = self->parent_path() / install_contract::kPackageProgramFolder;
  job.package_folder = own_package_folder(*self);
  const char* folder = std::getenv(install_contract::kInstallerProgramFolderVar);
  if (!folder || *folder != '/') return std::unexpected(std::string("no program folder was named"));
  job.swap.install_folder = common::Path(folder);
  auto lock_dir = platform::app::single_instance_dir();
  if (!lock_dir) return std::unexpected(std::string("no folder for the single-instance lock"));
  job.swap.lock_path =
      *lock_dir / (std::string(platform::kAppIdentifier) + std::string(platform::app::kLockFileSuffix));
  return job;
}

int run_installer(const InstallerJob& job, const InstallerEnv& env) {
  // The package is ours while we work: a later install's clean-up leaves it alone.
  common::UniqueFd package_lock;
  if (!job.package_folder.empty()) {
    common::Clock& clock = env.swap.clock ? *env.swap.clock : common::system_clock();
    // Failing to get this lock does not stop the install. When taken, it is held until this
    // function returns, so it also covers the restart and the removal.
    if (auto locked = install_contract::lock_package_folder(job.package_folder, clock, env.swap.lock_wait))
      package_lock = std::move(*locked);
  }
  // The single-instance lock is released when this returns, so the program started below can take
  // it.
  auto replaced = replace_program_folder(job.swap, env.swap);
  if (!replaced) log_line(job, kInstallerFailedPrefix + replaced.error().message + kInstallerFailedSuffix);
  if (job.args.restart) {
    // The program's usual path: the new program, or the old one still in charge.
    const std::string program = (job.swap.install_folder / std::string(install_contract::kProgramName)).string();
    auto started = env.start_program ? env.start_program(program, job.args.program_args)
                                     : platform::start_detached(program, job.args.program_args);
    if (!started) log_line(job, kInstallerStartFailedPrefix + started.error().message + ")");
  }
  // Comes after the swap because the new folder is copied out of the package. The running
  // installer lies in it too; Linux keeps a removed file's contents while it is in use.
  if (!job.package_folder.empty()) (void)common::remove_tree_nofollow(job.package_folder);
  // The code reflects the swap alone: a failed restart is logged and still gives 0.
  return replaced ? 0 : 1;
}

int installer_main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range stays empty instead of starting
  // past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == kRestoreArg) return restore_main();
  if (!args.empty() && args.front() == kSayArg) return say_main();
  auto job = installer_job(args);
  if (!job) {
    // The package goes all the same when this installer runs from it.
    if (auto self = platform::current_exe_path(); self && !own_package_folder(*self).empty())
      (void)common::remove_tree_nofollow(self->parent_path());
    // The failed job brought back only an error text, so an empty one is made to carry the log
    // path to log_line.
    InstallerJob nowhere;
    if (auto data = platform::app_data_dir()) nowhere.event_log = *data / common::kEventLogFile;
    log_line(nowhere, kInstallerFailedPrefix + job.error() + kInstallerFailedSuffix);
    return 1;
  }
  return run_installer(*job);
}

}  // namespace vostrel::installer
