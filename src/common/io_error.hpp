// The I/O error value that file, archive and network work reports: a kind the caller can branch on
// and the text that says what failed (the system's words for a failed call).
#pragma once

#include <expected>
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

}  // namespace vostrel::common
