// The rollback of a freshly installed version that failed its first launch: a member of the update
// road. The pending record goes, the runtime and the bad-version list learn the version is bad, and
// our installer program, started in its restore mode beside the program, brings the kept copy of
// the earlier version back once this process has ended (what it is handed:
// install_contract/restore_contract.hpp).
#include <unistd.h>

#include "common/app_data_files.hpp"
#include "install_contract/restore_contract.hpp"
#include "platform/paths.hpp"
#include "update/kept_copy.hpp"
#include "update/restore_note.hpp"
#include "update/road_files.hpp"
#include "update/update_install.hpp"
#include "update/update_road.hpp"
#include "update/update_status.hpp"

namespace vostrel::update {

namespace {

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

RollbackOutcome UpdateRoad::roll_back(std::string_view from) {
  // Once for the process, whichever of the start and the health check comes first.
  if (rollback_done_.exchange(true)) return RollbackOutcome::ran_before;
  set_phase(RoadPhase::rolling_back);
  const std::string& running = settings_.running_version;
  const common::Path& data = settings_.app_data;

  // The pending record goes.
  (void)remove_pending_update(data);
  // The runtime learns it, once a sidecar has been started for it (not at the start).
  auto shell = reach();
  const bool sidecar_started = shell && shell->sidecar_first_start_done();
  if (sidecar_started)
    (void)shell->run_runtime_command({"update-health", "--version", running, std::string(kMarkBadFlag)}, kMarkBadLimit,
                                     {});
  // The running version is recorded as bad (a list that cannot be written stays as it was), and the
  // rollback is logged.
  (void)record_bad_version(data, running);
  steps_.log(rollback_log_line(running, from));

  // Only our own marked program folder is ever restored over: a program run from a shared
  // folder such as bin/ has none, and nothing is restored.
  const common::Path& program = steps_.program;
  const std::optional<common::Path> install_folder =
      program.empty() ? std::nullopt : platform::marked_program_folder(program);
  RollbackOutcome outcome = RollbackOutcome::no_program_folder;
  if (install_folder) {
    // A link anywhere on the way to the kept copy is refused: the restore would mirror its target.
    auto present = kept_copy_present(data, from);
    if (!present || !*present) {
      outcome = RollbackOutcome::nothing_kept;
      // No kept copy to put back: logged, and the new version runs on.
      steps_.log(kLogNothingKept);
    } else {
      // The sidecar stops before this process ends, then the helper takes over.
      if (shell) shell->stop_sidecar();
      const install_contract::RestoreJob job{
          .say = partly_put_back_warning(running, from),
          .note = data / common::kRollbackFolderName / common::kRestoreFailedNote,
          .pid = static_cast<std::uint32_t>(::getpid()),
          .kept = kept_copy_path(data, from),
          .install_folder = *install_folder,
          .program = program,
      };
      const common::Path helper = *install_folder / install_contract::kRestoreHelperName;
      auto started = steps_.start_detached(helper.string(), {install_contract::kRestoreArg},
                                           install_contract::restore_environment(job));
      if (started) return RollbackOutcome::restore_started;
      set_phase(RoadPhase::idle);
      steps_.restart();
      return RollbackOutcome::helper_not_started;
    }
  }

  // Nothing restored; the new version runs on and the person is told.
  set_phase(RoadPhase::idle);
  const std::string text = not_put_back_warning(running, from);
  steps_.log(told_the_person_line(text));
  if (!program.empty()) {
    // Best effort: the person is told through the helper's say mode; whether it shows is not known.
    const common::Path helper = program.parent_path() / install_contract::kRestoreHelperName;
    (void)steps_.start_detached(helper.string(), {install_contract::kSayArg}, {{install_contract::kSayVar, text}});
  }
  return outcome;
}

}  // namespace vostrel::update
