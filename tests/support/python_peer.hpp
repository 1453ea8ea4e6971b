// A python3 test peer started as a child process that says it is ready on its first line of
// output (for example "ready 18090"), and the journal it keeps (one JSON object a line). A busy
// machine may take long to start python: the bound is generous, and a peer that never says it is
// ready is ended and reaped, never left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"

namespace vostrel::test {

struct PythonPeer {
  pid_t pid = -1;          // -1 when it did not start or was ended for saying nothing
  std::string first_line;  // without its newline; what came before the bound otherwise
};

// Runs python3 with the script and its arguments, standard output to a pipe, and reads the first
// line within `bound`.
PythonPeer start_python_peer(const std::string& script, const std::vector<std::string>& args,
                             std::chrono::milliseconds bound = std::chrono::seconds(60));

// Ends the peer (SIGTERM), reaps it and forgets its pid; nothing for -1.
void stop_python_peer(pid_t& pid);

// The entries of a peer's journal so far (none before it wrote one).
std::vector<common::Json> read_journal(const common::Path& path);

}  // namespace vostrel::test
