// The event log: one line per event, "SECONDS.mmm MESSAGE\n", the file started anew once it has
// reached 65,536 bytes. Every subsystem logs through log_event once the entry has fixed the path.
#pragma once

#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"

namespace vostrel::common {

inline constexpr std::uint64_t kEventLogLimit = 65536;

// Appends one line to the file; every error is ignored. One open, one write, one close.
void append_event_line(const Path& path, std::string_view message, const Clock& clock = system_clock());

// Fills the process-wide event-log path; only the first fill counts.
void set_event_log_path(const Path& path);
// The path, or nullptr while it is not filled.
const Path* event_log_path();
// Appends to the event log when its path is filled; otherwise does nothing.
void log_event(std::string_view message);

// "SECONDS.mmm MESSAGE\n" for the given wall time.
std::string format_event_line(WallTime now, std::string_view message);

}  // namespace vostrel::common
