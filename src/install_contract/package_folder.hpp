// The unpacked update package in the temporary folder ("<app>-<version>-updater-XXXXXX": our
// installer and the program folder, 58 MB and more). It is removed on every path:
//   - the launch removes it when anything fails before the installer has started;
//   - the installer started from it removes it when it is done, whatever the outcome;
//   - a package folder whose launch or installer was killed is removed by the next install,
//     which removes every such folder of this user in the temporary folder that nobody holds.
// Who works in the folder holds an exclusive lock on it (flock on the folder itself): the launch
// from the folder's creation until its process ends, the installer from its start until it has
// removed the folder. A folder whose lock is free is nobody's.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"

namespace vostrel::install_contract {

inline constexpr std::string_view kPackageFolderInfix = "-updater-";

// Takes the folder's lock, waiting at most `wait` on the clock; an error text when it stays taken.
std::expected<common::UniqueFd, std::string> lock_package_folder(const common::Path& folder, common::Clock& clock,
                                                                 std::chrono::milliseconds wait);

// Removes every folder "<app_name>-*-updater-*" directly in temp_root that is this user's, is not
// a link and whose lock is free.
void remove_stale_package_folders(const common::Path& temp_root, std::string_view app_name);

}  // namespace vostrel::install_contract
