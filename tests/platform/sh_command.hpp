// A shell script as a process command with this process's environment, for the process tests.
#pragma once

#include <string>

#include "platform/process.hpp"

namespace vostrel::platform {

inline ProcessCommand sh(const std::string& script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.env = inherited_environment();
  return c;
}

}  // namespace vostrel::platform
