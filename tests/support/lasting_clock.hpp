// A fake clock that outlives the test that made it. A detached worker a case starts and does not
// end (one that sleeps between its passes) may still sleep on its clock after the case; a clock
// that goes with the test's fixture could be touched by such a thread after it was destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace vostrel::test {

inline common::FakeClock& lasting_fake_clock(common::WallTime wall_start = std::chrono::system_clock::now(),
                                             bool auto_advance = true) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<common::FakeClock>>();  // never destroyed
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<common::FakeClock>(wall_start, auto_advance));
  return *kept->back();
}

}  // namespace vostrel::test
