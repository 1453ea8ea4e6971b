// Starting a program that outlives this process (an installer, a restored or updated program):
// the arguments passed one by one, never through a shell, in a session of its own with the
// standard streams on the null device, and ending this process at once afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/io.hpp"
#include "platform/process.hpp"

namespace vostrel::platform {

// Starts `program` (a path: a bare name is refused) with `args` after its name, this process's
// environment with `extra_env` set over it, its own session, null standard streams and no
// descriptor of ours. Not waited for. Answers the new process id, or why it did not start.
common::IoResult<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<EnvVar>& extra_env = {});

// Flushes the C streams and ends the process with the code: no destructors, no exit handlers.
[[noreturn]] void end_process_now(int code);

}  // namespace vostrel::platform
