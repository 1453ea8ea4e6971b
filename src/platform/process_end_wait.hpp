// Waiting for another process, known only by its id and not necessarily our child, to end: a pid
// descriptor asked on every step of the injected clock, so that the bound runs on a fake clock in
// tests. A process that is gone already counts as ended.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace vostrel::platform {

inline constexpr std::chrono::milliseconds kProcessEndPoll{50};

// True once the process has ended (or when no such process exists); false when it still runs
// after `bound` on the clock. Never reaps a child of ours.
bool wait_for_process_end(std::uint32_t pid, common::Clock& clock, std::chrono::milliseconds bound,
                          std::chrono::milliseconds poll = kProcessEndPoll);

}  // namespace vostrel::platform
