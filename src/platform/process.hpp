// Child processes: a command with its arguments, working folder and a complete environment, started
// with posix_spawn, every descriptor of ours closed in the child, and a handle that can be polled,
// killed and waited for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace vostrel::platform {

struct EnvVar {
  std::string name;
  std::string value;
};

enum class Stdio { Null, Pipe, Inherit };

// A child-process description; owns nothing until started.
struct ProcessCommand {
  // A path (it holds a "/") or a bare name looked up through the search path.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  std::optional<common::Path> working_dir;
  // The child's whole environment, in order.
  std::vector<EnvVar> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // A session of its own (setsid): no controlling terminal, outside our process group, so a signal
  // to our group or the end of our terminal never reaches it.
  bool new_session = false;
};

// This process's environment as the system lists it (entries without "=" are left out).
std::vector<EnvVar> inherited_environment();

// Variable names in a command's environment match without regard to ASCII letter case, so that a
// variable set or removed under one spelling replaces or removes every spelling of it; a set
// variable takes the spelling given.
bool env_name_equal(std::string_view a, std::string_view b);
void env_remove(std::vector<EnvVar>& env, std::string_view name);
void env_set(std::vector<EnvVar>& env, std::string_view name, std::string_view value);
std::optional<std::string> env_get(const std::vector<EnvVar>& env, std::string_view name);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

// A started child. Dropping it closes our ends of its pipes; it does not kill the child. A child
// that was never waited for is reaped by the process's reaper (child_reaper.hpp), so that it
// leaves no zombie behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child has ended (-1 where the kernel has none).
  int exit_fd() const { return pidfd_.get(); }

  // Our ends of the child's pipes (invalid unless that stream was Stdio::Pipe).
  common::UniqueFd stdin_pipe;
  common::UniqueFd stdout_pipe;
  common::UniqueFd stderr_pipe;

  // Asks without waiting whether the child has ended.
  common::IoResult<std::optional<ExitStatus>> try_wait();
  // Waits until the child has ended.
  common::IoResult<ExitStatus> wait();
  // SIGKILL; a child that has already been reaped is left alone.
  common::IoResult<void> kill();

 private:
  friend common::IoResult<ChildProcess> spawn_process(const ProcessCommand& command);
  void release();
  pid_t pid_ = -1;
  common::UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// Starts the child. SIGPIPE is ignored in this process from the first start on (a write to a
// child that has gone returns EPIPE); the child starts with default signal handling and an empty
// signal mask.
common::IoResult<ChildProcess> spawn_process(const ProcessCommand& command);

std::uint32_t current_process_id();
// The running program's path, or none when the system cannot tell it.
std::optional<common::Path> current_exe_path();

}  // namespace vostrel::platform
