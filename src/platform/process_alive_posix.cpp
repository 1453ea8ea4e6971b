#include <signal.h>

#include <cerrno>
#include <climits>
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

}  // namespace

bool is_process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  // It exists; an ended child that nobody has reaped yet still answers the signal test.
  auto state = proc_state(pid);
  return !(state && (*state == 'Z' || *state == 'X'));
}

}  // namespace vostrel::platform
