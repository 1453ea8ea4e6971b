// Runs a command to its end under a time limit and answers its standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "common/clock.hpp"
#include "platform/process.hpp"

namespace vostrel::platform {

// Output beyond this many bytes makes the answer none; the rest is still drained so the child is
// never held up by a full pipe.
inline constexpr std::size_t kRunOutputCap = 1024 * 1024;
// The longest wait between two looks at the child and the clock.
inline constexpr std::chrono::milliseconds kRunPollInterval{100};

// Why a command run under a time limit gave no output.
enum class RunFailure {
  not_started,     // the program could not be started
  lost,            // whether the child had ended could not be asked (it was killed and waited for)
  failed,          // it ended with an exit code other than 0, or by a signal
  output_refused,  // its output could not be read, was not valid UTF-8 or was larger than kRunOutputCap
  timed_out,       // it still ran at the limit (it was killed and waited for)
  stopped,         // asked to stop: it was killed and waited for
};

// Starts the command with standard output piped (its other streams as the command says), drains
// the output while the child runs and asks at least every 100 ms whether it has ended. Text only
// when the child ended within the limit with exit code 0 and its whole output is valid UTF-8 of at
// most kRunOutputCap bytes; otherwise why not.
// The limit is measured on the given clock; with the system clock the waits wake at once on output
// or on the child's end, with another clock every look also sleeps the interval on that clock.
// A stop asked for on the token wakes the wait at once: the child is killed and waited for. A token
// already stopped starts nothing.
std::expected<std::string, RunFailure> run_with_timeout(ProcessCommand command, std::chrono::nanoseconds limit,
                                                        common::Clock& clock = common::system_clock(),
                                                        std::stop_token stop = {});

}  // namespace vostrel::platform
