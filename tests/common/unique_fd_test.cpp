#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace vostrel::common {
namespace {

// A pipe whose write end a UniqueFd may hold: the read end tells whether that end is still open
// (no data yet: EAGAIN) or has been closed by its last holder (end of file).
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() { ::close(read_end); }
  bool writer_closed() const {
    char byte;
    return ::read(read_end, &byte, 1) == 0;
  }
};

TEST(UniqueFd, TheLastOwnerClosesTheDescriptorExactlyOnce) {
  struct Case {
    const char* name;
    // Ends with the descriptor given to `held` either closed (by the step) or held by `keeper`.
    std::function<void(UniqueFd held, UniqueFd& keeper)> step;
    bool closed_after_step;
  };
  const Case cases[] = {
      {"goes out of scope", [](UniqueFd, UniqueFd&) {}, true},
      {"moved into another owner", [](UniqueFd held, UniqueFd& keeper) { keeper = std::move(held); }, false},
      {"moved over by another", [](UniqueFd held, UniqueFd&) { held = UniqueFd(); }, true},
      {"reset", [](UniqueFd held, UniqueFd&) { held.reset(); }, true},
      {"closed", [](UniqueFd held, UniqueFd&) { EXPECT_TRUE(held.close()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    UniqueFd keeper;
    c.step(UniqueFd(pipe.write_end), keeper);
    EXPECT_EQ(pipe.writer_closed(), c.closed_after_step);
    EXPECT_EQ(static_cast<bool>(keeper), !c.closed_after_step);
    keeper = UniqueFd();
    EXPECT_TRUE(pipe.writer_closed());
  }
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
  Pipe pipe;
  int handed = -1;
  {
    UniqueFd held(pipe.write_end);
    handed = held.release();
    EXPECT_FALSE(held);
    EXPECT_EQ(held.get(), -1);
  }
  EXPECT_EQ(handed, pipe.write_end);
  EXPECT_FALSE(pipe.writer_closed());
  ::close(handed);
  EXPECT_TRUE(pipe.writer_closed());
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndHoldsTheNewOne) {
  Pipe first;
  Pipe second;
  UniqueFd held(first.write_end);
  held.reset(second.write_end);
  EXPECT_TRUE(first.writer_closed());
  EXPECT_FALSE(second.writer_closed());
  EXPECT_EQ(held.get(), second.write_end);
  // Holding the same descriptor again keeps it open.
  held.reset(second.write_end);
  EXPECT_FALSE(second.writer_closed());
}

TEST(UniqueFd, CloseReportsWhatTheSystemRefused) {
  UniqueFd nothing;
  EXPECT_TRUE(nothing.close()) << "nothing held: nothing to report";

  // A descriptor closed behind the owner's back: the close the owner makes is refused.
  Pipe pipe;
  UniqueFd held(pipe.write_end);
  ASSERT_EQ(::close(pipe.write_end), 0);
  auto closed = held.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), io_error_from_errno(EBADF));
  EXPECT_FALSE(held) << "after a refused close nothing is held";
}

}  // namespace
}  // namespace vostrel::common
