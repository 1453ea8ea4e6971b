#include "platform/program_restart.hpp"

#include "platform/detached_start.hpp"
#include "platform/process.hpp"

namespace vostrel::platform {

common::IoResult<pid_t> start_program_anew(const std::string& program, const std::vector<std::string>& argv) {
  std::string path = program;
  if (path.empty()) {
    auto running = current_exe_path();
    if (!running) return common::io_fail(common::IoErrorKind::NotFound, "the running program's path is unknown");
    path = running->string();
  }
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // Refuses a bare name, which would be looked up on the search path: only a path names this program.
  return start_detached(path, args);
}

}  // namespace vostrel::platform
