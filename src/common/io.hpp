// File-system helpers: capped reads, atomic writes, the link test, tree removal that never follows a
// link, and opening files and folders so that a link or a FIFO never fools or blocks a check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"

namespace vostrel::common {

using Path = std::filesystem::path;

// Reads at most cap bytes (the rest of the file is not read). cap 0 means no cap.
IoResult<std::string> read_file(const Path& path, std::uint64_t cap = 0);
// Creates or truncates and writes the whole content. Never through a link in the last place of
// the path (an error of kind InvalidInput), and never anything but a regular file: a FIFO or a
// device there is refused before anything is written or truncated.
IoResult<void> write_file(const Path& path, std::string_view content, mode_t mode = 0644);
// Writes a temporary file beside the target ("NAME.PID.RAND.tmp"), flushes it to disk and moves
// it over the target.
IoResult<void> atomic_write(const Path& path, std::string_view content, mode_t mode = 0600);
// Writes the temporary file named tmp (whatever is at that name first, a link included, is removed,
// never written through), flushes it to disk and moves it over the target. The temporary file is
// removed when a step fails.
IoResult<void> write_via_tmp(const Path& tmp, const Path& target, std::string_view content, mode_t mode);
// The same with both names taken below the open folder dir_fd (its folder is flushed too).
IoResult<void> write_via_tmp_at(int dir_fd, const Path& tmp, const Path& target, std::string_view content, mode_t mode);
// write_via_tmp with "TARGET.PID.tmp" beside the target, mode 0644.
IoResult<void> write_via_pid_tmp(const Path& path, std::string_view content);

// lstat; never follows a link.
IoResult<struct stat> symlink_metadata(const Path& path);
// True when the path itself is a symbolic link. Missing paths are not links.
bool is_link(const Path& path);
bool path_exists_nofollow(const Path& path);

// Removes a file, link or whole tree without ever following a link: a link is removed as a link,
// its target keeps its content. A missing path is success.
IoResult<void> remove_tree_nofollow(const Path& path);
// The same for `name` below the open folder dir_fd.
IoResult<void> remove_tree_nofollow_at(int dir_fd, const Path& name);

struct OpenedFile {
  UniqueFd fd;
  struct stat meta {};
};

// Opens "a file" for reading with O_NOFOLLOW|O_NONBLOCK (a link fails, a FIFO never blocks), then
// fstat. Fails with InvalidInput when the path is not a regular file.
IoResult<OpenedFile> open_regular_file_nofollow(const Path& path);
IoResult<OpenedFile> open_regular_file_nofollow_at(int dir_fd, const Path& name);
// read_file through open_regular_file_nofollow: a link, FIFO, device or folder at the path is
// refused at once instead of followed or waited on. cap 0 means no cap.
IoResult<std::string> read_regular_file_nofollow(const Path& path, std::uint64_t cap = 0);
IoResult<std::string> read_regular_file_nofollow_at(int dir_fd, const Path& name, std::uint64_t cap = 0);
// Opens the folder `name` below dir_fd (AT_FDCWD: a path) with O_DIRECTORY|O_NOFOLLOW, so that
// files can be worked on relative to it: a link there fails with InvalidInput "path is a link",
// anything else but a folder with InvalidInput "not a folder".
IoResult<UniqueFd> open_folder_nofollow_at(int dir_fd, const Path& name);
// Makes the folder (mode) when nothing is there, then opens it as open_folder_nofollow_at does.
IoResult<UniqueFd> make_folder_nofollow_at(int dir_fd, const Path& name, mode_t mode = 0700);
// Opens (creating it with mode when missing) a regular file for writing, never through a link and
// never waiting on a FIFO; append adds O_APPEND. Nothing is truncated: the caller decides.
IoResult<UniqueFd> open_regular_for_write_nofollow(const Path& path, bool append, mode_t mode);

// Writes the whole buffer, retrying short writes and EINTR.
IoResult<void> write_all_fd(int fd, std::string_view data);
// SHA-256, as lower-case hex, of what is left to read from fd, read in pieces of the buffer's size.
IoResult<std::string> sha256_hex_of_fd(int fd, std::span<char> buffer);
// Reads from fd until EOF or cap bytes (0: no cap).
IoResult<std::string> read_all_fd(int fd, std::uint64_t cap = 0);

}  // namespace vostrel::common
