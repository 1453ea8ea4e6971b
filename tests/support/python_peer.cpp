/*
 * Runs python3 with its output on a pipe and reads one byte at a time up to the first newline. On
 * a timeout, a read error or the end of output, the child is stopped and its pid becomes -1, while
 * the text read so far stays in the result.
 */
#include "support/python_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/whole_lines.hpp"

namespace vostrel::test {

PythonPeer start_python_peer(const std::string& script, const std::vector<std::string>& args,
                             std::chrono::milliseconds bound) {
  std::vector<std::string> argv{"python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int out[2];
  // Both ends close at exec; the copy dup2 makes on descriptor 1 lacks the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  PythonPeer peer;
  peer.pid = ::fork();
  if (peer.pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork");
  }
  if (peer.pid == 0) {
    ::dup2(out[1], 1);
    ::execvp("python3", raw.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto until = std::chrono::steady_clock::now() + bound;
  pollfd p{out[0], POLLIN, 0};
  char c = 0;
  for (;;) {
    // Worked out anew for each byte, so slow output cannot stretch the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(out[0], &c, 1) != 1) {
      stop_python_peer(peer.pid);
      break;
    }
    if (c == '\n') break;
    peer.first_line += c;
  }
  ::close(out[0]);
  return peer;
}

void stop_python_peer(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Makes a second call do nothing.
  pid = -1;
}

std::vector<common::Json> read_journal(const common::Path& path) { return whole_json_lines(path); }

}  // namespace vostrel::test
