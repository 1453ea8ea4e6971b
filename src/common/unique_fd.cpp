#include "common/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace vostrel::common {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

IoResult<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // Linux lets the descriptor go even when close fails (EINTR included): it is never closed again.
  if (::close(release()) != 0) return sys_error(errno);
  return {};
}

}  // namespace vostrel::common
