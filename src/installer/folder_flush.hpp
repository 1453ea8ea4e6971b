// Puts what the install wrote on disk, and nothing else: every regular file and folder of the new
// program folder (its data and its entries), then, once it was renamed into place, the folder that
// holds it (the rename itself). Other programs' unwritten data is left to the system.
#pragma once

#include <expected>
#include <string>

#include "common/io.hpp"

namespace vostrel::installer {

// Flushes every regular file below folder and every folder of the tree, the folder itself last.
// Links and other kinds are never opened (a FIFO cannot block it). Writeback of each file starts as
// the walk meets it, and the flushes run a batch at a time on a few threads, so that the file
// system commits them together.
std::expected<void, std::string> flush_folder_tree(const common::Path& folder);

// Flushes one folder's entries (a rename in it, say).
std::expected<void, std::string> flush_folder_entries(const common::Path& folder);

}  // namespace vostrel::installer
