/*
 * Checks how errno values become error objects with a kind to branch on and a text to show.
 */
#include "common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vostrel::common {
namespace {

TEST(IoError, SysErrorCarriesTheKindAndTheSystemText) {
  // Several numbers can share a kind, as EACCES and EPERM do, and those without one of their own,
  // such as ELOOP, become Other. The number in the text still tells them apart.
  struct Case {
    int err;
    IoErrorKind kind;
  } cases[] = {
      {ENOENT, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},
      {EEXIST, IoErrorKind::AlreadyExists},
      {ENOSPC, IoErrorKind::StorageFull},
      {EDQUOT, IoErrorKind::StorageFull},
      {EISDIR, IoErrorKind::IsADirectory},
      {ELOOP, IoErrorKind::Other},
      {EXDEV, IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    IoResult<void> r = sys_error(c.err);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().kind, c.kind) << c.err;
    // For ENOENT on Linux this gives "No such file or directory (os error 2)" in the default
    // locale.
    EXPECT_EQ(r.error().message, std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")");
    EXPECT_EQ(r.error(), io_error_from_errno(c.err));
  }
}

TEST(IoError, ErrnoKinds) {
  EXPECT_EQ(io_error_from_errno(ENOSPC).kind, IoErrorKind::StorageFull);
  EXPECT_EQ(io_error_from_errno(ECONNRESET).kind, IoErrorKind::ConnectionReset);
  EXPECT_EQ(io_error_from_errno(EAGAIN).kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(io_error_from_errno(ENOENT).kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace vostrel::common
