// The event log read back in tests: its messages (each line without the time stamp the log puts
// before it) from a point on, and the point where a test starts to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/io.hpp"

namespace vostrel::test {

// The log's size now (0 when there is none yet): a reader from here sees only what follows.
std::uintmax_t event_log_size(const common::Path& log);

// The messages of the lines from byte `from` on, each without its "SECONDS.mmm " time stamp.
std::vector<std::string> event_log_lines(const common::Path& log, std::uintmax_t from = 0);

}  // namespace vostrel::test
