// The kept copies of "update-rollback" in the app-data folder: update-rollback/<version>/app holds
// the program folder as it was before an install, for the rollback to put back. The install makes
// it anew; the rollback looks for it. Every folder on the way is opened without following a link,
// so a planted link neither receives the copy, nor has its target's folders pruned, nor is handed
// to the restore as the earlier version.
#pragma once

#include <string_view>

#include "common/io.hpp"

namespace vostrel::update {

// Install side: makes "update-rollback" (refusing a link), removes every entry in it but the folders
// of `from` and `to` (without following links; failures ignored), then makes <from>/app anew as a
// copy of the install folder. A failed copy removes what it made. Errors name the refused folder,
// and a refused shape is logged.
common::IoResult<void> prepare_kept_copy(const common::Path& app_data, std::string_view from, std::string_view to,
                                         const common::Path& install_folder);

// Rollback side: true when update-rollback/<version>/app is there as folders all the way, none a
// link; false when any part is missing; an error, logged, for a refused shape.
common::IoResult<bool> kept_copy_present(const common::Path& app_data, std::string_view version);

}  // namespace vostrel::update
