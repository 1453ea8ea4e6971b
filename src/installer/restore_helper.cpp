/*
 * Puts the kept copy of the program back into the program folder, or just shows a warning.
 * restore_main reads the job from the environment, clears those variables and calls run_restore,
 * which waits for the shell, uses the installer's own folder swap, starts the program and, after a
 * failure, leaves a note and warns the person. say_main takes the warning text alone. Troubles on
 * the way go to the event log, while the exit code tells how the swap or the reading of the
 * variables went.
 */
#include "installer/restore_helper.hpp"

#include <cstdlib>

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/utf8.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/desktop_notice.hpp"
#include "platform/detached_start.hpp"
#include "platform/paths.hpp"
#include "platform/process_end_wait.hpp"

namespace vostrel::installer {

namespace {

void log_line(const common::Path& event_log, const std::string& line) {
  if (!event_log.empty()) common::append_event_line(event_log, line);
}

// The event log holds one line per event: a control character in an outside text becomes a space.
std::string one_line(std::string_view text) {
  std::string line(text);
  // "a", newline, "b" becomes "a b". The cast matters where char is signed: a UTF-8 byte such as
  // 0xC3 would be negative, count as below 0x20 and be blanked.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return line;
}

int code_for(SwapFailure failure) {
  // Copy and Swap share the code returned after the switch. Without a default label, a compiler
  // that checks switches can point out a newly added SwapFailure.
  switch (failure) {
    case SwapFailure::NotAProgramFolder: return kRestoreNotAProgramFolder;
    case SwapFailure::ProgramHeld: return kRestoreProgramHeld;
    case SwapFailure::Copy:
    case SwapFailure::Swap: break;
  }
  return kRestoreCopyFailed;
}

common::Path session_event_log() {
  auto data = platform::app_data_dir();
  return data ? *data / common::kEventLogFile : common::Path();
}

}  // namespace

std::optional<std::string> process_variable(std::string_view name) {
  // The name is copied because getenv needs a terminated string, which a string_view does not
  // promise. A variable set to nothing gives an empty string, not nullopt, so readers test for
  // both.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::expected<RestoreJob, std::string> restore_job(const VariableLookup& lookup) {
  auto handed = install_contract::read_restore_job(lookup);
  if (!handed) return std::unexpected(std::move(handed.error()));
  // The lock path and event log start empty and are filled from this session's own folders, not
  // from the handed variables.
  RestoreJob job{std::move(*handed), {}, {}};
  auto lock_dir = platform::app::single_instance_dir();
  if (!lock_dir) return std::unexpected(std::string("no folder for the single-instance lock"));
  job.lock_path = *lock_dir / (std::string(platform::kAppIdentifier) + std::string(platform::app::kLockFileSuffix));
  job.event_log = session_event_log();
  return job;
}

void tell_person(std::string_view text, const common::Path& event_log, const ShowNotice& show) {
  auto shown = show ? show(kNoticeTitle, text) : platform::show_desktop_notice(kNoticeTitle, text);
  // When the notice cannot be shown, its text goes to the log with the reason, so the warning is
  // not lost.
  if (!shown) log_line(event_log, kNoticeFailedPrefix + one_line(shown.error()) + kNoticeFailedMiddle + one_line(text));
}

int run_restore(const RestoreJob& job, const RestoreEnv& env) {
  common::Clock& clock = env.clock ? *env.clock : common::system_clock();
  log_line(job.event_log, kWaitingPrefix + std::to_string(job.pid) + kWaitingSuffix);
  // A shell that outlasts the wait is only logged; whether the folder may be replaced is decided
  // by the single-instance lock the swap waits for.
  if (!platform::wait_for_process_end(job.pid, clock, env.shell_end_wait))
    log_line(job.event_log, kShellStillRunningLine);

  SwapEnv swap;
  swap.clock = &clock;
  swap.lock_wait = env.lock_wait;
  swap.on_stage = env.on_stage;
  // The kept copy stays where it is: the swap lays a copy of it down.
  const auto replaced = replace_program_folder({job.kept, job.install_folder, job.lock_path}, swap);
  const int code = replaced ? kRestored : code_for(replaced.error().kind);
  if (replaced) {
    log_line(job.event_log, kRestoredLine);
  } else {
    log_line(job.event_log,
             kRestoreFailedPrefix + replaced.error().message + kRestoreFailedMiddle + std::to_string(code));
    // Read at the next start; a link or anything else at the note's name is replaced, not followed.
    if (auto noted = common::write_via_pid_tmp(job.note, std::to_string(code)); !noted)
      log_line(job.event_log, kNoteFailedPrefix + noted.error().message + ")");
  }

  // The program in the folder, restored or not, starts again either way.
  const std::string program = job.program.string();
  auto started = env.start_program ? env.start_program(program, {}) : platform::start_detached(program, {});
  if (!started) log_line(job.event_log, kStartFailedPrefix + started.error().message + ")");

  // Comes after the start, so the program does not wait for the notice.
  if (!replaced) tell_person(job.say, job.event_log, env.show_notice);
  // A note, start or notice that failed changes the log but not this code.
  return code;
}

int restore_main() {
  // Must run before the loop below, which removes the variables it reads; the job holds its own
  // copies of their values.
  auto job = restore_job();
  // The restored program starts with the session's environment, not with the helper's orders.
  for (const char* name : kRestoreVars) ::unsetenv(name);
  if (!job) {
    // There is no job to take the log path from, so it is looked up afresh.
    log_line(session_event_log(), kBadVariablesPrefix + one_line(job.error()) + kBadVariablesSuffix);
    return kRestoreBadVariables;
  }
  return run_restore(*job);
}

int say_main() {
  const auto say = process_variable(kSayVar);
  const common::Path event_log = session_event_log();
  // The same test of the warning as in read_restore_job, made here because this mode needs none of
  // the other five variables.
  if (!say || say->empty() || !common::is_valid_utf8(*say)) {
    const char* why = !say || say->empty() ? " is not set" : " is not UTF-8 text";
    log_line(event_log, kBadVariablesPrefix + std::string(kSayVar) + why + kBadVariablesSuffix);
    return kRestoreBadVariables;
  }
  tell_person(*say, event_log);
  // Also 0 when the notice failed, which tell_person has then logged.
  return 0;
}

}  // namespace vostrel::installer
