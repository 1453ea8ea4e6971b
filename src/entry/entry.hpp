// The process entry: fixes the event-log path, installs the crash-log hook, asks the start
// decision once and runs one of the two applications under a catch for panics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/panic.hpp"
#include "entry/start_problem.hpp"

namespace vostrel::entry {

[[noreturn]] void shell_main();

// What the entry needs from its surroundings, so that tests can run it in-process.
struct EntryEnvironment {
  std::function<std::optional<common::Path>()> find_app_data;
  // The single-instance guard's folder; none (or no function) when it has none of its own.
  std::function<std::optional<common::Path>()> find_instance_dir{};
  // Asks the start decision and runs the chosen application; does not return in the program.
  std::function<void()> run_application;
  const common::Clock* clock = &common::system_clock();
  // Set by the sidecar start as soon as a child process exists (the application is handed it);
  // after a panic the entry writes no relaunch record once it is set.
  std::shared_ptr<std::atomic<bool>> sidecar_spawned = std::make_shared<std::atomic<bool>>(false);
  // Shows a start problem at the desktop besides standard error; none: standard error only.
  StartProblemNotice show_notice{};
};

// The process entry: the app-data folder made and checked, the start logged, the crash log hooked,
// then the application run. Before anything is written, the app-data folder (made private when
// missing) and the single-instance guard's folder must pass common::check_private_folder; a
// folder that cannot be made or fails the check is told as a start problem and the entry
// returns 1, having written nothing in it.
// Returns the exit code after a caught panic (101); in the program the application ends the
// process before this returns.
int run_entry(const EntryEnvironment& env);

// The panic hook's body: writes "shell-crash.log" in the app-data folder, then calls the previous hook.
void write_crash_log(const common::Path& app_data, const common::PanicInfo& info, const common::PanicHook& previous);

// Updates "shell-self-relaunch" after a panic at start; errors are ignored.
void record_self_relaunch(const common::Path& app_data, std::chrono::nanoseconds run_time,
                          const common::Clock& clock = common::system_clock());

// The young times (age below 900 s, a future time counts as young) in file order, then now.
std::vector<std::string> prune_relaunch_times(const std::vector<std::uint64_t>& times, std::uint64_t now);

}  // namespace vostrel::entry
