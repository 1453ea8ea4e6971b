#include <signal.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io.hpp"
#include "platform/process_alive.hpp"

namespace vostrel::platform {

namespace {

// The state letter of /proc/PID/stat: the first field after the command name, which is in
// parentheses and may itself hold ")" and spaces.
std::optional<char> proc_state(std::uint32_t pid) {
  auto text = common::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  return (*text)[close + 2];
}

// Threads of the process that have not been reaped, its first thread included.
std::size_t thread_count(std::uint32_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

bool is_process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  // It exists; an ended child that nobody has reaped yet still answers the signal test. A first
  // thread that has ended while other threads still run shows as a zombie too: that process lives.
  auto state = proc_state(pid);
  if (!(state && (*state == 'Z' || *state == 'X'))) return true;
  return thread_count(pid) > 1;
}

}  // namespace vostrel::platform
