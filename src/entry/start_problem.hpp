// Conditions that stop a start and that the person at the computer can mend: no display to show
// windows on, a data folder that cannot be made, a folder that other accounts could change. Each
// is told first in one plain sentence (what is wrong, what to do), then in a line with the exact
// reason (the failing call and the system's own words), both on standard error; where a display
// and a session bus exist, the sentence also reaches the desktop as a notice. The exit code and
// the crash log stay those of the path that stops the start.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/io.hpp"

namespace vostrel::entry {

inline constexpr std::string_view kStartProblemTitle = "Vostrel could not start";

struct StartProblem {
  std::string sentence;  // one sentence for a person, ending in a full stop
  std::string reason;    // one line for the record, beginning "vostrel: "
};

// The reason line of a refused folder begins with this, then the folder's role, path and reason.
inline constexpr std::string_view kRefusedFolderPrefix = "vostrel: refusing to start: the ";

// Folders as the sentences name them.
inline constexpr std::string_view kAppDataFolderRole = "app-data folder";
inline constexpr std::string_view kInstanceFolderRole = "single-instance folder";

// `reason`: why the display did not open ("neither DISPLAY nor WAYLAND_DISPLAY is set").
StartProblem no_display_problem(std::string_view reason);
// `reason`: the failing call's words from common::make_private_folder.
StartProblem folder_not_made_problem(std::string_view role, const common::Path& folder, std::string_view reason);
// `reason`: the words of common::check_private_folder ("is writable by other users (mode 0777)").
StartProblem folder_not_private_problem(std::string_view role, const common::Path& folder, std::string_view reason);

// Shows the problem to the person at the desktop; the program's own is show_start_problem_notice.
using StartProblemNotice = std::function<void(const StartProblem&)>;

// The sentence, then the reason, each as one line on standard error; then the notice, when given.
void tell_start_problem(const StartProblem& problem, const StartProblemNotice& notice);

// A desktop notice (kStartProblemTitle; the sentence, then the reason without its prefix) when
// $DISPLAY or $WAYLAND_DISPLAY names a display; nothing otherwise. A notice that cannot be shown
// (no session bus, no notification service) is left at the lines on standard error.
void show_start_problem_notice(const StartProblem& problem);

}  // namespace vostrel::entry
