#include "installer/installer_run.hpp"

#include <cstdlib>

#include "common/event_log.hpp"
#include "installer/restore_helper.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/detached_start.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "update/installer_launch.hpp"

namespace vostrel::installer {

namespace {

void log_line(const InstallerJob& job, const std::string& line) {
  if (!job.event_log.empty()) common::append_event_line(job.event_log, line);
}

}  // namespace

InstallerArgs parse_installer_args(const std::vector<std::string>& args) {
  InstallerArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "/ARGS") {
      parsed.program_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "/R") parsed.restart = true;
    if (a == "/UPDATE") parsed.update = true;
    // "/S", "/P" and anything else: this installer never shows a window.
  }
  return parsed;
}

std::expected<InstallerJob, std::string> installer_job(const std::vector<std::string>& args) {
  InstallerJob job;
  job.args = parse_installer_args(args);
  if (auto data = platform::app_data_dir()) job.event_log = *data / platform::kEventLogFile;
  auto self = platform::current_exe_path();
  if (!self) return std::unexpected(std::string("the installer's own path is unknown"));
  job.swap.new_folder = self->parent_path() / kPackageProgramFolder;
  const char* folder = std::getenv(update::kInstallerProgramFolderVar);
  if (!folder || *folder != '/') return std::unexpected(std::string("no program folder was named"));
  job.swap.install_folder = common::Path(folder);
  auto lock_dir = platform::app::single_instance_dir();
  if (!lock_dir) return std::unexpected(std::string("no folder for the single-instance lock"));
  job.swap.lock_path = *lock_dir / (std::string(platform::kAppIdentifier) + std::string(platform::app::kLockFileSuffix));
  return job;
}

int run_installer(const InstallerJob& job, const InstallerEnv& env) {
  auto replaced = replace_program_folder(job.swap, env.swap);
  if (!replaced) log_line(job, kInstallerFailedPrefix + replaced.error().message + kInstallerFailedSuffix);
  if (job.args.restart) {
    // The program's usual path: the new program, or the old one still in charge.
    const std::string program = (job.swap.install_folder / kProgramFileName).string();
    auto started = env.start_program ? env.start_program(program, job.args.program_args)
                                     : platform::start_detached(program, job.args.program_args);
    if (!started) log_line(job, kInstallerStartFailedPrefix + started.error().message + ")");
  }
  return replaced ? 0 : 1;
}

int installer_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == kRestoreArg) return restore_main();
  if (!args.empty() && args.front() == kSayArg) return say_main();
  auto job = installer_job(args);
  if (!job) {
    InstallerJob nowhere;
    if (auto data = platform::app_data_dir()) nowhere.event_log = *data / platform::kEventLogFile;
    log_line(nowhere, kInstallerFailedPrefix + job.error() + kInstallerFailedSuffix);
    return 1;
  }
  return run_installer(*job);
}

}  // namespace vostrel::installer
