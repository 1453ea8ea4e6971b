/*
 * Opens folders and reads, replaces and removes small files for the update code, working relative
 * to folder descriptors and without following links. open_road_folder opens the app-data folder
 * and then the named one inside it; the record functions take the resulting descriptor. Errors get
 * the failing name put in front, and is_refused_shape later sorts them by how their text ends.
 */
#include "update/road_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vostrel::update {

namespace {

// The name goes in front and the kind stays, because is_refused_shape matches the end of the
// message.
common::IoError named(std::string_view name, common::IoError error) {
  error.message = std::string(name) + ": " + error.message;
  return error;
}

}  // namespace

common::IoResult<common::UniqueFd> open_app_data(const common::Path& app_data) {
  // AT_FDCWD matters only for a relative path, which is resolved against the working directory.
  auto fd = common::open_folder_nofollow_at(AT_FDCWD, app_data);
  if (!fd) return std::unexpected(named("the app-data folder", fd.error()));
  return fd;
}

common::IoResult<common::UniqueFd> open_road_subfolder(int parent, std::string_view parent_name, std::string_view name,
                                                       bool create) {
  const common::Path child{std::string(name)};
  auto fd = create ? common::make_folder_nofollow_at(parent, child) : common::open_folder_nofollow_at(parent, child);
  if (!fd) {
    const std::string shown =
        parent_name.empty() ? std::string(name) : std::string(parent_name) + "/" + std::string(name);
    return std::unexpected(named(shown, fd.error()));
  }
  return fd;
}

common::IoResult<common::UniqueFd> open_road_folder(const common::Path& app_data, std::string_view name, bool create) {
  auto root = open_app_data(app_data);
  if (!root) return std::unexpected(root.error());
  return open_road_subfolder(root->get(), {}, name, create);
}

bool is_refused_shape(const common::IoError& error) {
  if (error.kind != common::IoErrorKind::InvalidInput) return false;
  // The wording is part of the contract: changing one of these endings where the error is made
  // would stop the refusal from being logged.
  const std::string_view message = error.message;
  return message.ends_with("path is a link") || message.ends_with("not a regular file") ||
         message.ends_with("not a folder") || message.ends_with("too large");
}

std::string refused_shape_line(const common::IoError& error) { return "update: refused " + error.message; }

common::IoResult<std::optional<std::string>> read_road_record(int dir, std::string_view name, std::uint64_t cap) {
  const common::Path file{std::string(name)};
  // One byte beyond the cap is requested to tell a full file from a longer one: with a cap of
  // 65536, a result of 65537 bytes means too large.
  auto text = common::read_regular_file_nofollow_at(dir, file, cap + 1);
  if (!text) {
    // A missing file gives an empty optional, whereas an empty file gives an empty string.
    if (text.error().kind == common::IoErrorKind::NotFound) return std::optional<std::string>{};
    return std::unexpected(named(name, text.error()));
  }
  if (text->size() > cap) return common::io_fail(common::IoErrorKind::InvalidInput, std::string(name) + ": too large");
  return std::optional<std::string>(std::move(*text));
}

common::IoResult<void> write_road_record(int dir, std::string_view name, std::string_view content) {
  // The process id keeps two processes from writing to the same temporary file.
  const std::string tmp = std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
  auto written = common::write_via_tmp_at(dir, tmp, std::string(name), content, 0644);
  if (!written) return std::unexpected(named(name, written.error()));
  return {};
}

common::IoResult<void> remove_road_file(int dir, std::string_view name) {
  // With flags 0, unlinkat removes a link itself and not its target, and fails on a folder. ENOENT
  // counts as done, so removal can be repeated.
  if (::unlinkat(dir, std::string(name).c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(named(name, common::io_error_from_errno(errno)));
}

}  // namespace vostrel::update
