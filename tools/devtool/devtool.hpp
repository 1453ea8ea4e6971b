// The developer CLI: each subcommand lives in its own cmd_*.cpp and registers itself here.
#pragma once

#include <string>
#include <vector>

namespace vostrel::devtool {

using Args = std::vector<std::string>;
using CommandFn = int (*)(const Args& args);

struct Command {
  const char* name;
  const char* usage;
  CommandFn run;
};

// Registers a subcommand; used through a static object in each cmd_*.cpp.
struct Registration {
  explicit Registration(Command command);
};

// "--name VALUE" from args, or the fallback.
std::string option_value(const Args& args, const std::string& name, const std::string& fallback = "");
bool has_flag(const Args& args, const std::string& name);
// Prints the usage of one command on standard error and returns 2.
int usage_error(const char* name);
// Prints the text and a line break on standard output and returns the code.
int print_line(const std::string& text, int code);

}  // namespace vostrel::devtool
