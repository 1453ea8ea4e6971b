// Runs a command to its end under a time limit and answers its standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "platform/process.hpp"

namespace vostrel::platform {

// Output beyond this many bytes makes the answer none; the rest is still drained so the child is
// never held up by a full pipe.
inline constexpr std::size_t kRunOutputCap = 1024 * 1024;
// The longest wait between two looks at the child and the clock.
inline constexpr std::chrono::milliseconds kRunPollInterval{100};

// Starts the command with standard output piped (its other streams as the command says), drains
// the output while the child runs and asks at least every 100 ms whether it has ended. Text only
// when the child ended within the limit with exit code 0 and its whole output is valid UTF-8 of at
// most kRunOutputCap bytes; none for a failed start, another exit, a signal, a read error, output
// that is not UTF-8 or too large, and a child still running at the limit (killed and waited for).
// The limit is measured on the given clock; with the system clock the waits wake at once on output
// or on the child's end, with another clock every look also sleeps the interval on that clock.
std::optional<std::string> run_with_timeout(ProcessCommand command, std::chrono::nanoseconds limit,
                                            common::Clock& clock = common::system_clock());

}  // namespace vostrel::platform
