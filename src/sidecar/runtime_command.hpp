// The runtime's supervisor command line: its interpreter, "-m apps.shell.supervisor --root ROOT",
// the product root as working folder and a cleaned, completed environment.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/process.hpp"
#include "platform/process_run.hpp"
#include "sidecar/runtime_paths.hpp"

namespace vostrel::sidecar {

using RuntimeCommand = platform::ProcessCommand;
using platform::run_with_timeout;

inline constexpr const char* kSupervisorModule = "apps.shell.supervisor";
inline constexpr const char* kFallbackPython = "python";
inline constexpr const char* kBundleMarker = "bundle.json";
inline constexpr const char* kRuntimeHealthCheckFailed = "runtime health check failed";

// Time limits of the runtime commands.
inline constexpr std::chrono::seconds kStatusLimit{20};
inline constexpr std::chrono::seconds kHealthCheckLimit{60};

// ROOT/runtime/ joined with the host target's interpreter, Node and model-server paths (on Linux
// python/bin/python3, node/bin/node, llama/llama-server): where an installed runtime keeps its
// programs (the names are the runtime's own, one table in platform/host_target.hpp).
common::Path runtime_python_path(const common::Path& root);
common::Path runtime_node_path(const common::Path& root);
common::Path runtime_model_server_path(const common::Path& root);

// "-m", "apps.shell.supervisor", "--root", ROOT, then the caller's arguments.
std::vector<std::string> supervisor_args(const common::Path& root, const std::vector<std::string>& args);

// Removes the inherited variables that could steer the runtime's interpreters or inject code into
// them: names that begin with PYTHON (but PYTHONDONTWRITEBYTECODE), NODE_ (but
// NODE_EXTRA_CA_CERTS), DYLD_, LD_, OPENSSL_, COR_ or CORECLR_, in any letter case.
void scrub_child_environment(RuntimeCommand& command);

// A command of the runtime's supervisor, ready to start; never fails (a wrong path shows when the
// caller starts it). Standard streams go to the null device.
RuntimeCommand runtime_cli_command(const RuntimePaths& paths, const std::vector<std::string>& args);

// Activation's check of a runtime folder before it becomes active: "status --json" through the
// supervisor, then "--version" of the runtime's Node and of its model server, each within 60 s.
// Two arguments, so that it is activation's health-check function as it is.
common::IoResult<void> runtime_health_check(const common::Path& runtime_folder, const common::Path& data_folder);
// The same with the limits measured on the given clock.
common::IoResult<void> runtime_health_check_timed(const common::Path& runtime_folder, const common::Path& data_folder,
                                                  common::Clock& clock);

}  // namespace vostrel::sidecar
