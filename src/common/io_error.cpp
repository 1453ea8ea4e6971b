/*
 * Turns an errno number into an error value: one switch picks the kind, and the system's text, the
 * number and an optional context form the message. A second switch gives each kind a fixed name.
 * The number comes in as an argument, so a caller must save errno before another call can change
 * it.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace vostrel::common {

// Returns string literals, which stay valid for the whole run and must not be freed. The switch
// has no default, so a compiler can warn when a new kind lacks a name.
const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "other error";
}

// InvalidData, WriteZero and UnexpectedEof do not come from here; code that finds such a condition
// sets them itself. ELOOP and ENXIO fall to Other, so a caller that needs to tell them apart must
// test the number before converting it.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so a separate case for it would not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    default: return IoErrorKind::Other;
  }
}

IoError io_error_from_errno(int err, std::string_view context) {
  // Copied at once, because a later strerror call may reuse its buffer.
  std::string text = std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  // On Linux, error 2 with context "open" typically gives "open: No such file or directory (os
  // error 2)".
  if (!context.empty()) text = std::string(context) + ": " + text;
  return IoError{io_error_kind_from_errno(err), std::move(text)};
}

}  // namespace vostrel::common
