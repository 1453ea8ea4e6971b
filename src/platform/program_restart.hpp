// Starting this program anew for a restart: the recorded program path with the same arguments as a
// process of its own, which the restarting process does not wait for and which outlives it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/io.hpp"

namespace vostrel::platform {

// Starts `program` with argv[1..] (argv[0] is the old start's own name and is replaced by the
// path) the way start_detached does: in a session of its own, standard streams on the null device, no descriptor of
// ours, the working folder and the whole environment of this process (the display and session-bus variables among it).
// An empty program means the running program's path. Answers the new process id.
common::IoResult<pid_t> start_program_anew(const std::string& program, const std::vector<std::string>& argv);

}  // namespace vostrel::platform
