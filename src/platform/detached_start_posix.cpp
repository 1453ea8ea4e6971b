#include "platform/detached_start.hpp"

#include <unistd.h>

#include <cstdio>

namespace vostrel::platform {

common::IoResult<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<EnvVar>& extra_env) {
  // A bare name would be looked up on the search path: only a path says what starts.
  if (program.find('/') == std::string::npos)
    return common::io_fail(common::IoErrorKind::InvalidInput, "not a program path: " + program);
  ProcessCommand command;
  command.program = program;
  command.args = args;
  command.env = inherited_environment();
  for (const auto& var : extra_env) env_set(command.env, var.name, var.value);
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  command.new_session = true;
  auto child = spawn_process(command);
  if (!child) return std::unexpected(child.error());
  // The handle is let go without a wait: the child outlives this process.
  return child->pid();
}

void end_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace vostrel::platform
