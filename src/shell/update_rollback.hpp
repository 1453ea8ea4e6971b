// The rollback of a freshly installed version that failed its first launch: the pending record
// goes, the runtime and the bad-version list learn the version is bad, and our installer program,
// started in its restore mode beside the program, brings the kept copy of the earlier version back
// once this process has ended (what it is handed: install_contract/restore_contract.hpp). Runs at most once
// per application, whichever caller comes first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "platform/process.hpp"
#include "sidecar/runtime_paths.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kMarkBadFlag = "--mark-bad";
inline constexpr std::chrono::seconds kMarkBadLimit{20};

inline constexpr std::string_view kLogNothingKept = "update: nothing kept to restore";

// "Vostrel {running} did not start properly and {from} could only be partly put back. ...": what
// the helper shows when its restore fails.
std::string partly_put_back_warning(std::string_view running, std::string_view from);
// "Vostrel {running} did not start properly and {from} could not be put back. ...": shown when
// nothing could be restored.
std::string not_put_back_warning(std::string_view running, std::string_view from);
// "update: {running} failed its first-launch check; restoring {from}"
std::string rollback_log_line(std::string_view running, std::string_view from);
// "update: told the person: {warning}"
std::string told_the_person_line(std::string_view warning);

// What the rollback asks of the system; the defaults are the system's own.
struct RollbackEnvironment {
  // The running program file; empty: the system's answer.
  common::Path program{};
  // The event log; empty: log_event.
  std::function<void(std::string_view)> log{};
  // Starts a program detached (own session, null streams, these variables over the inherited
  // environment); empty: platform::start_detached.
  std::function<common::IoResult<pid_t>(const std::string&, const std::vector<std::string>&,
                                         const std::vector<platform::EnvVar>&)>
      start_detached{};
  // Starts the program anew; empty: the application's restart.
  std::function<void()> restart{};
  // The clock of the "--mark-bad" command's limit and of the sidecar's quit sequence; none: the
  // system clock.
  common::Clock* clock = nullptr;
};

// The rollback. True when the restore helper has been started: the caller must end the process
// with exit code 0 at once (the helper waits for it). False when nothing is restored (no kept copy,
// no program folder of ours, or the rollback already ran for this application): the caller lets
// the new version run on. A helper that cannot be started makes the program restart (answered as
// false, should the restart return).
bool roll_back_update(const platform::app::App& app, const sidecar::ShellPaths& paths, std::string_view from,
                      std::string_view running, const RollbackEnvironment& env = {});

}  // namespace vostrel::shell
