// An open file descriptor with one owner, which closes it when it goes: every descriptor the
// program opens is held by one, so no path out of a function leaks or closes it twice.
#pragma once

#include "common/io_error.hpp"

namespace vostrel::common {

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
  // Hands the descriptor over to the caller, who closes it; nothing is held afterwards.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1);
  // Closes now and says whether the system took the close: on a file just written, a failed close
  // can be the first word of a failed write. Nothing is held afterwards, whatever the answer; with
  // nothing held it succeeds.
  IoResult<void> close();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vostrel::common
