/*
 * Gathers the subcommands in a map sorted by name while static objects are constructed, then main
 * looks up the first argument there. The chosen function gets the remaining arguments, and its
 * return value becomes the exit code. Usage errors read their text from the same map.
 */
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "devtool.hpp"

namespace vostrel::devtool {
namespace {

// Built on first use, because Registration objects in other source files fill it before main, in
// an order the language leaves open between files.
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> commands;
  return commands;
}

}  // namespace

Registration::Registration(Command command) { registry()[command.name] = command; }

// The first match wins, and a name in last place has no value, so it gives the fallback.
std::string option_value(const Args& args, const std::string& name, const std::string& fallback) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return fallback;
}

bool has_flag(const Args& args, const std::string& name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

int print_line(const std::string& text, int code) {
  std::printf("%s\n", text.c_str());
  return code;
}

int usage_error(const char* name) {
  auto it = registry().find(name);
  if (it != registry().end()) std::fprintf(stderr, "usage: vostrel-devtool %s %s\n", name, it->second.usage);
  return 2;
}

}  // namespace vostrel::devtool

int main(int argc, char** argv) {
  using namespace vostrel::devtool;
  auto& commands = registry();
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
    std::fprintf(stderr, "usage: vostrel-devtool COMMAND [ARGS]\n\ncommands:\n");
    for (const auto& [name, command] : commands) std::fprintf(stderr, "  %s %s\n", name.c_str(), command.usage);
    return argc < 2 ? 2 : 0;
  }
  auto it = commands.find(argv[1]);
  if (it == commands.end()) {
    std::fprintf(stderr, "vostrel-devtool: unknown command %s\n", argv[1]);
    return 2;
  }
  Args args(argv + 2, argv + argc);
  return it->second.run(args);
}
