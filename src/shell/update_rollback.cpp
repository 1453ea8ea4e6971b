#include "shell/update_rollback.hpp"

#include <unistd.h>

#include <filesystem>

#include "common/event_log.hpp"
#include "install_contract/restore_contract.hpp"
#include "platform/detached_start.hpp"
#include "platform/paths.hpp"
#include "shell/shell_flags.hpp"
#include "shell/shell_setup.hpp"
#include "sidecar/runtime_command.hpp"
#include "sidecar/sidecar_life.hpp"
#include "update/pending_update.hpp"
#include "update/kept_copy.hpp"
#include "update/update_install.hpp"
#include "update/update_status.hpp"

namespace vostrel::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarningStart = "Vostrel ";
constexpr std::string_view kWarningMiddle = " did not start properly and ";
constexpr std::string_view kWarningPartly = " could only be partly put back. Install Vostrel again from the website.";
constexpr std::string_view kWarningNot = " could not be put back. Install Vostrel again from the website.";

std::string warning(std::string_view running, std::string_view from, std::string_view end) {
  std::string text(kWarningStart);
  text += running;
  text += kWarningMiddle;
  text += from;
  text += end;
  return text;
}

// Best effort: the person is told through the helper's say mode; whether it shows is not known.
void tell_the_person(const RollbackEnvironment& env, const std::optional<common::Path>& program,
                     const std::string& text) {
  if (!program) return;
  const common::Path helper = program->parent_path() / install_contract::kRestoreHelperName;
  (void)env.start_detached(helper.string(), {install_contract::kSayArg}, {{install_contract::kSayVar, text}});
}

}  // namespace

std::string partly_put_back_warning(std::string_view running, std::string_view from) {
  return warning(running, from, kWarningPartly);
}

std::string not_put_back_warning(std::string_view running, std::string_view from) {
  return warning(running, from, kWarningNot);
}

std::string rollback_log_line(std::string_view running, std::string_view from) {
  std::string line = "update: ";
  line += running;
  line += " failed its first-launch check; restoring ";
  line += from;
  return line;
}

std::string told_the_person_line(std::string_view warning_text) {
  return "update: told the person: " + std::string(warning_text);
}

bool roll_back_update(const platform::app::App& app, const sidecar::ShellPaths& paths, std::string_view from,
                      std::string_view running, const RollbackEnvironment& given) {
  // 1: once for the application, whichever of the setup step and the health check comes first.
  if (shell_flags(app)->rollback_done.exchange(true)) return false;

  RollbackEnvironment env = given;
  if (!env.log) env.log = [](std::string_view line) { common::log_event(line); };
  if (!env.start_detached) env.start_detached = platform::start_detached;
  if (!env.restart) env.restart = [app] { app.restart(); };
  common::Clock& clock = env.clock ? *env.clock : common::system_clock();

  // 2.
  (void)update::remove_pending_update(paths.data_dir);

  // 3: the runtime learns it, once a sidecar has been started for it (not from the setup step).
  auto state = shell_state(app);
  if (state && state->sidecar.first_start_done.load()) {
    (void)sidecar::run_with_timeout(
        sidecar::runtime_cli_command(paths, {"update-health", "--version", std::string(running), std::string(kMarkBadFlag)}),
        kMarkBadLimit, clock);
  }

  // 4-5.
  update::record_bad_version(paths.data_dir, running);
  env.log(rollback_log_line(running, from));

  // 6: the running program and its folder. Only our own marked program folder is ever restored
  // over: a program run from a shared folder such as bin/ has none, and nothing is restored.
  std::optional<common::Path> program;
  if (!env.program.empty()) {
    program = strip_verbatim_prefix(env.program);
  } else if (auto running_file = platform::current_exe_path()) {
    program = strip_verbatim_prefix(*running_file);
  }
  std::optional<common::Path> install_folder;
  if (program) install_folder = platform::marked_program_folder(*program);

  if (install_folder) {
    const common::Path kept = update::kept_copy_path(paths.data_dir, from);
    // A link anywhere on the way to the kept copy is refused: the restore would mirror its target.
    auto present = update::kept_copy_present(paths.data_dir, from);
    if (!present || !*present) {
      // 7.
      env.log(kLogNothingKept);
    } else {
      // 8: the sidecar stops before this process ends, then the helper takes over.
      if (state) sidecar::stop_sidecar_for_quit(*state, clock);
      const install_contract::RestoreJob job{
          .say = partly_put_back_warning(running, from),
          .note = paths.data_dir / kRollbackFolder / kRestoreFailedFile,
          .pid = static_cast<std::uint32_t>(::getpid()),
          .kept = kept,
          .install_folder = *install_folder,
          .program = *program,
      };
      const common::Path helper = *install_folder / install_contract::kRestoreHelperName;
      auto started = env.start_detached(helper.string(), {install_contract::kRestoreArg},
                                        install_contract::restore_environment(job));
      if (started) return true;
      env.restart();
      return false;
    }
  }

  // 9: nothing restored; the new version runs on and the person is told.
  const std::string text = not_put_back_warning(running, from);
  env.log(told_the_person_line(text));
  tell_the_person(env, program, text);
  return false;
}

}  // namespace vostrel::shell
