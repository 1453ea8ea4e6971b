// The folders and records of the update road in the app-data folder ("update-staging" with its
// version folders and "pending.json", "update-status.json", "update-rollback" with its kept copies
// and the restore note), reached without ever following a link: each folder is opened with
// O_DIRECTORY|O_NOFOLLOW and everything below it is read, written and removed relative to that
// descriptor, so a link planted anywhere on the way is refused instead of carrying a write or a
// removal outside the app-data folder. Records are read as regular files only, with a size cap.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace vostrel::update {

// The app-data folder itself (checked private at start), opened without following a link.
common::IoResult<common::UniqueFd> open_app_data(const common::Path& app_data);

// The folder `name` directly below the app-data folder; `create` makes it (0700) when nothing is
// there. A link or anything but a folder at that name is refused; the error names the folder
// ("update-staging: path is a link").
common::IoResult<common::UniqueFd> open_road_folder(const common::Path& app_data, std::string_view name, bool create);
// The same one level down: `name` below the open folder `parent`, whose road name is `parent_name`.
common::IoResult<common::UniqueFd> open_road_subfolder(int parent, std::string_view parent_name, std::string_view name,
                                                       bool create);

// True for the errors above and for a record that is a link, a FIFO, a device or a folder: a shape
// of the app-data folder that the road refuses rather than follows.
bool is_refused_shape(const common::IoError& error);
// The event-log line for a refused shape: "update: refused update-staging: path is a link".
std::string refused_shape_line(const common::IoError& error);

// Reads the record `name` below the open folder `dir`: a regular file only (never a link, never
// waiting on a FIFO), at most `cap` bytes (a longer file is refused as "<name>: too large").
// A missing record is none.
common::IoResult<std::optional<std::string>> read_road_record(int dir, std::string_view name, std::uint64_t cap);

// Writes the record `name` below the open folder `dir` through "<name>.<pid>.tmp": written,
// flushed, moved over the record, the folder flushed. Whatever is at the temporary name goes first.
common::IoResult<void> write_road_record(int dir, std::string_view name, std::string_view content);

// Removes the file `name` below the open folder `dir` (a link as a link); a missing one is success.
common::IoResult<void> remove_road_file(int dir, std::string_view name);

}  // namespace vostrel::update
