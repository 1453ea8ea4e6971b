// The runtime target of the machine this program runs on, and where an installed runtime of each
// target keeps its programs. Every caller that asks the catalog for "this platform" takes the host
// target from here; nothing else names a target.
#pragma once

#include <optional>
#include <string_view>

namespace vostrel::platform {

#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kHostRuntimeTarget = "linux-x64";
#else
#error "no runtime target is known for this system and processor"
#endif

// The runtime's own programs, relative to the runtime's "runtime" folder, as written (forward
// slashes).
struct RuntimeProgramPaths {
  std::string_view target;
  std::string_view python;
  std::string_view node;
  std::string_view model_server;
};

inline constexpr RuntimeProgramPaths kRuntimeProgramTable[] = {
    {"win-x64", "python/python.exe", "node/node.exe", "llama/llama-server.exe"},
    {"linux-x64", "python/bin/python3", "node/bin/node", "llama/llama-server"},
};

// The row of a target; none for a target whose runtime layout this program does not know.
constexpr std::optional<RuntimeProgramPaths> runtime_program_paths(std::string_view target) {
  for (const auto& row : kRuntimeProgramTable)
    if (row.target == target) return row;
  return std::nullopt;
}

// The row of the host target; its presence is checked when the program is built.
constexpr RuntimeProgramPaths host_runtime_programs() { return *runtime_program_paths(kHostRuntimeTarget); }
static_assert(runtime_program_paths(kHostRuntimeTarget).has_value(), "the host target needs a runtime layout");

}  // namespace vostrel::platform
