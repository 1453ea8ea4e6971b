/*
 * Builds the texts for a start that cannot go on and delivers them. Three builders turn a role,
 * path or cause into a StartProblem and touch nothing else; tell_start_problem prints it and then
 * calls the notice it was given, a slot that show_start_problem_notice fits. The reason lines
 * share the "vostrel: " prefix, which the desktop notice strips again.
 */
#include "entry/start_problem.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/desktop_notice.hpp"

namespace vostrel::entry {

namespace {

constexpr std::string_view kReasonPrefix = "vostrel: ";

// "its data folder /x" or "its single-instance folder /run/user/1000".
std::string named_folder(std::string_view role, const common::Path& folder) {
  // The app-data role is reworded for the sentence only; the reason line keeps the role as passed.
  const std::string_view noun = role == kAppDataFolderRole ? "data folder" : role;
  return "its " + std::string(noun) + " " + folder.string();
}

bool names_a_display() {
  // A variable set to an empty string counts as unset, so DISPLAY="" with
  // WAYLAND_DISPLAY="wayland-0" still gives true.
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(variable); value && *value) return true;
  return false;
}

}  // namespace

StartProblem no_display_problem(std::string_view reason) {
  return StartProblem{
      .sentence =
          "Vostrel could not start because it found no desktop display to show its windows on; "
          "start it from your desktop session.",
      .reason = std::string(kReasonPrefix) + "no display to open: " + std::string(reason),
  };
}

StartProblem folder_not_made_problem(std::string_view role, const common::Path& folder, std::string_view reason) {
  const common::Path above = folder.parent_path();
  return StartProblem{
      .sentence = "Vostrel could not start because it cannot create " + named_folder(role, folder) + "; make sure " +
                  above.string() + " exists and you can write to it (or set XDG_DATA_HOME " +
                  "to a folder you own), then start Vostrel again.",
      .reason = std::string(kReasonPrefix) + "cannot make the " + std::string(role) + " " + folder.string() + " (" +
                std::string(reason) + ")",
  };
}

StartProblem folder_not_private_problem(std::string_view role, const common::Path& folder, std::string_view reason) {
  return StartProblem{
      .sentence = "Vostrel could not start because other accounts could change " + named_folder(role, folder) +
                  "; make it a real folder (not a link) that you own and only you can write (chmod 700), " +
                  "then start Vostrel again.",
      .reason =
          std::string(kRefusedFolderPrefix) + std::string(role) + " " + folder.string() + " " + std::string(reason),
  };
}

void tell_start_problem(const StartProblem& problem, const StartProblemNotice& notice) {
  const std::string lines = problem.sentence + "\n" + problem.reason + "\n";
  std::fputs(lines.c_str(), stderr);
  // Flushed before the notice runs, so the lines are out even if the desktop call hangs or fails.
  std::fflush(stderr);
  if (notice) notice(problem);
}

void show_start_problem_notice(const StartProblem& problem) {
  if (!names_a_display()) return;
  std::string_view detail = problem.reason;
  // Drops nine characters; kRefusedFolderPrefix begins with the same "vostrel: ", so a refused
  // folder's detail starts at "refusing to start: ".
  if (detail.starts_with(kReasonPrefix)) detail.remove_prefix(kReasonPrefix.size());
  (void)platform::show_desktop_notice(kStartProblemTitle, problem.sentence + "\n" + std::string(detail));
}

}  // namespace vostrel::entry
