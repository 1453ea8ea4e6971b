// The time limits of an update request on a fake clock: the wait between reads restarts with each
// read, the total limit does not.
#include <gtest/gtest.h>

#include "update/transfer_watch.hpp"

namespace vostrel::update {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TransferWatch, IdleAndTotalLimits) {
  common::FakeClock clock;
  TransferWatch watch(clock, seconds(40), seconds(15));
  clock.advance(milliseconds(14'999));
  EXPECT_FALSE(watch.expired());
  watch.note_data();  // a read at 14.999 s
  clock.advance(seconds(14));
  EXPECT_FALSE(watch.expired()) << "28.999 s in, 14 s since the last read";
  clock.advance(seconds(1));
  EXPECT_EQ(watch.expired(), "no data arrived for 15 s");
  watch.note_data();
  EXPECT_FALSE(watch.expired());
  // Steady reads do not stretch the total limit.
  for (int i = 0; i < 11; ++i) {
    clock.advance(seconds(1));
    watch.note_data();
  }
  EXPECT_EQ(watch.expired(), "the request took longer than 40 s");

  TransferWatch unlimited(clock, std::nullopt, std::nullopt);
  clock.advance(seconds(3600));
  EXPECT_FALSE(unlimited.expired());
  TransferWatch fine(clock, std::nullopt, milliseconds(1500));
  clock.advance(milliseconds(1500));
  EXPECT_EQ(fine.expired(), "no data arrived for 1500 ms");
}

}  // namespace
}  // namespace vostrel::update
