#include "entry/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "bootstrap/bootstrap_app.hpp"
#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/private_folder.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "entry/start_apps.hpp"
#include "install_contract/program_folder_leftovers.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/paths.hpp"
#ifdef VOSTREL_HAVE_GTK_BACKEND
#include "platform/app/gtk/gtk_backend.hpp"
#endif

namespace vostrel::entry {

namespace {

constexpr std::uint64_t kYoungRelaunchSeconds = 900;
constexpr std::uint64_t kMinRunSecondsForRecord = 20;

// A piece of the record that reads as an unsigned 64-bit decimal number, an optional "+" first.
std::optional<std::uint64_t> read_record_time(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::uint64_t age_of(std::uint64_t time, std::uint64_t now) { return time > now ? 0 : now - time; }

// Tells a folder that fails the check as a start problem; true when it passes.
bool folder_is_private(std::string_view role, const common::Path& folder, const StartProblemNotice& notice) {
  auto checked = common::check_private_folder(folder);
  if (checked) return true;
  tell_start_problem(folder_not_private_problem(role, folder, checked.error().message), notice);
  return false;
}

}  // namespace

std::vector<std::string> prune_relaunch_times(const std::vector<std::uint64_t>& times, std::uint64_t now) {
  std::vector<std::string> out;
  for (auto t : times)
    if (age_of(t, now) < kYoungRelaunchSeconds) out.push_back(std::to_string(t));
  out.push_back(std::to_string(now));
  return out;
}

void record_self_relaunch(const common::Path& app_data, std::chrono::nanoseconds run_time, const common::Clock& clock) {
  const common::Path file = app_data / common::kSelfRelaunchFile;
  const std::uint64_t now = common::unix_whole_seconds(clock.wall_now());
  std::string text;
  if (auto read = common::read_regular_file_nofollow(file); read && common::is_valid_utf8(*read))
    text = std::move(*read);
  std::vector<std::uint64_t> times;
  for (const auto& piece : common::split_at_white_space(text))
    if (auto t = read_record_time(piece)) times.push_back(*t);

  if (std::chrono::duration_cast<std::chrono::seconds>(run_time).count() < static_cast<long>(kMinRunSecondsForRecord))
    return;
  std::size_t young = 0;
  for (auto t : times)
    if (age_of(t, now) < kYoungRelaunchSeconds) ++young;
  if (young >= 3) return;

  std::string joined;
  for (const auto& piece : prune_relaunch_times(times, now)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  (void)common::write_file(file, joined);
}

void write_crash_log(const common::Path& app_data, const common::PanicInfo& info, const common::PanicHook& previous) {
  (void)common::write_file(app_data / common::kCrashLogFile, common::describe_panic(info) + "\n");
  if (previous) previous(info);
}

int run_entry(const EntryEnvironment& env) {
  const std::optional<common::Path> app_data = env.find_app_data();
  const common::MonoTime started = env.clock->monotonic_now();

  if (app_data) {
    // On a first start the folder does not exist yet; without it the start line and a crash log
    // would be lost. It is private to this user. One that exists is looked at before anything in
    // it is written: a folder another account owns or may write is where it plants links.
    if (!common::path_exists_nofollow(*app_data)) {
      if (auto made = common::make_private_folder(*app_data); !made) {
        tell_start_problem(folder_not_made_problem(kAppDataFolderRole, *app_data, made.error().message),
                           env.show_notice);
        return 1;
      }
    }
    if (!folder_is_private(kAppDataFolderRole, *app_data, env.show_notice)) return 1;
  }
  if (env.find_instance_dir) {
    const std::optional<common::Path> instance_dir = env.find_instance_dir();
    if (instance_dir && instance_dir != app_data && common::path_exists_nofollow(*instance_dir) &&
        !folder_is_private(kInstanceFolderRole, *instance_dir, env.show_notice))
      return 1;
  }

  if (app_data) {
    common::set_event_log_path(*app_data / common::kEventLogFile);
    common::log_event("start, pid " + std::to_string(::getpid()));
    common::PanicHook previous = common::take_panic_hook();
    common::set_panic_hook(
        [folder = *app_data, previous](const common::PanicInfo& info) { write_crash_log(folder, info, previous); });
  }

  try {
    env.run_application();
  } catch (...) {
    common::panic_from_exception(std::current_exception());
    if (app_data && !(env.sidecar_spawned && env.sidecar_spawned->load()))
      record_self_relaunch(*app_data, env.clock->monotonic_now() - started, *env.clock);
    return 101;
  }
  // Neither application returns; reaching here is itself a fault.
  return 101;
}

void shell_main() {
  common::install_terminate_handler();
  EntryEnvironment env;
  env.find_app_data = [] { return platform::app_data_dir(); };
  env.find_instance_dir = [] { return platform::app::single_instance_dir(); };
  env.show_notice = show_start_problem_notice;
  env.run_application = [spawned = env.sidecar_spawned] {
#ifdef VOSTREL_HAVE_GTK_BACKEND
    // Both applications need the display; without one the start ends here, before the start
    // decision takes a marker that this start could not act on.
    if (auto opened = platform::app::open_desktop_display(); !opened) {
      tell_start_problem(no_display_problem(opened.error()), nullptr);
      common::panic("no display to open: " + opened.error());
    }
#endif
    // What an installer stopped halfway left beside the installed program folder.
    if (auto folder = platform::program_folder()) (void)install_contract::settle_program_folder(*folder);
    std::optional<common::Path> root = choose_start_runtime();
    if (!root) bootstrap::run_bootstrap_program();
    run_shell_app(*root, recheck_active_runtime, mark_runtime_check_failed, spawned);
  };
  int code = run_entry(env);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vostrel::entry
