// File-system helpers and the I/O error value that file, archive and network checks report.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vostrel::common {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

const char* io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);
// The error of a failed system call: its kind from errno and the system's text.
IoError io_error_from_errno(int err, std::string_view context = {});
inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}
// The failure of a system call that set err, as the error of an IoResult.
inline std::unexpected<IoError> sys_error(int err) { return std::unexpected(io_error_from_errno(err)); }
// A refused input, and a file or record whose content is not what it must be.
inline std::unexpected<IoError> invalid_input(std::string_view message) {
  return io_fail(IoErrorKind::InvalidInput, std::string(message));
}
inline std::unexpected<IoError> invalid_data(std::string_view message) {
  return io_fail(IoErrorKind::InvalidData, std::string(message));
}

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

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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
