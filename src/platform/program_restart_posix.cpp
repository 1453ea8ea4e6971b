#include "platform/program_restart.hpp"

#include "platform/process.hpp"

namespace vostrel::platform {

common::IoResult<pid_t> start_program_anew(const std::string& program, const std::vector<std::string>& argv) {
  ProcessCommand command;
  command.program = program;
  if (command.program.empty()) {
    auto running = current_exe_path();
    if (!running) return common::io_fail(common::IoErrorKind::NotFound, "the running program's path is unknown");
    command.program = running->string();
  }
  // A bare name would be looked up on the search path: only a path names this program.
  if (command.program.find('/') == std::string::npos)
    return common::io_fail(common::IoErrorKind::InvalidInput, "not a program path: " + command.program);
  if (argv.size() > 1) command.args.assign(argv.begin() + 1, argv.end());
  command.env = inherited_environment();
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  command.new_session = true;
  auto child = spawn_process(command);
  if (!child) return std::unexpected(child.error());
  // Not waited for: the handle is let go; this process ends right after.
  return child->pid();
}

}  // namespace vostrel::platform
