/*
 * Builds the commands that run the runtime's programs and uses them for the health check. Each
 * command starts from the environment this process inherited, which is scrubbed before anything is
 * added, since the scrub goes by inherited names and would take out an earlier setting of the same
 * name. The files found below the root decide the interpreter and some of the variables. The
 * health check runs the supervisor first, then the two version probes, and stops at the first
 * failure.
 */
#include "sidecar/runtime_command.hpp"

#include <sys/stat.h>

#include <optional>

#include "common/app_data_files.hpp"
#include "common/utf8.hpp"
#include "platform/host_target.hpp"

namespace vostrel::sidecar {

namespace {

// Follows symbolic links, so a link to a regular file counts; a missing path, a folder or a failed
// stat gives false.
bool is_existing_regular_file(const common::Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Changes only the bytes a to z, whatever the locale, so the other bytes of a UTF-8 name stay as
// they are.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Expects a name already in upper case. PYTHON carries no underscore, so PYTHONPATH and a plain
// PYTHON both match, whereas a plain NODE does not match NODE_. The two exceptions are settled
// inside their own branches and never reach the loop.
bool scrubbed_name(const std::string& upper) {
  if (starts_with(upper, "PYTHON")) return upper != "PYTHONDONTWRITEBYTECODE";
  if (starts_with(upper, "NODE_")) return upper != "NODE_EXTRA_CA_CERTS";
  for (const char* prefix : {"DYLD_", "LD_", "OPENSSL_", "COR_", "CORECLR_"})
    if (starts_with(upper, prefix)) return true;
  return false;
}

// A program of the runtime run on its own (not through the supervisor), as the health check does.
RuntimeCommand version_probe(const common::Path& program, const common::Path& runtime_folder) {
  RuntimeCommand command;
  command.program = program.string();
  command.env = platform::inherited_environment();
  scrub_child_environment(command);
  command.args = {"--version"};
  command.working_dir = runtime_folder;
  command.stdin_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  return command;
}

}  // namespace

common::Path runtime_python_path(const common::Path& root) {
  return root / "runtime" / platform::host_runtime_programs().python;
}
common::Path runtime_node_path(const common::Path& root) {
  return root / "runtime" / platform::host_runtime_programs().node;
}
common::Path runtime_model_server_path(const common::Path& root) {
  return root / "runtime" / platform::host_runtime_programs().model_server;
}

std::vector<std::string> supervisor_args(const common::Path& root, const std::vector<std::string>& args) {
  std::vector<std::string> out{"-m", kSupervisorModule, "--root", root.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void scrub_child_environment(RuntimeCommand& command) {
  // The rule runs over this process's own environment, as the system lists it.
  for (const auto& var : platform::inherited_environment()) {
    if (var.name.empty() || !common::is_valid_utf8(var.name)) continue;
    // The upper-case copy serves only the test; the removal takes the name as listed, so an
    // inherited ld_preload goes under its own spelling.
    if (scrubbed_name(upper_ascii(var.name))) platform::env_remove(command.env, var.name);
  }
}

RuntimeCommand runtime_cli_command(const RuntimePaths& paths, const std::vector<std::string>& args) {
  const common::Path python = runtime_python_path(paths.root);
  const bool python_exists = is_existing_regular_file(python);
  const bool has_bundle = is_existing_regular_file(paths.root / kBundleMarker);

  RuntimeCommand command;
  // A runtime with a bundle marker never falls back to another interpreter: its start then fails.
  command.program = (python_exists || has_bundle) ? python.string() : std::string(kFallbackPython);
  command.env = platform::inherited_environment();
  scrub_child_environment(command);
  command.args = supervisor_args(paths.root, args);
  command.working_dir = paths.root;
  for (const char* name : {"PYTHONPATH", "PYTHONHOME", "NODE_OPTIONS", "NODE_PATH"})
    platform::env_remove(command.env, name);
  // Has to come after the scrub, which removes an inherited PYTHONNOUSERSITE by name and would
  // take this value with it.
  platform::env_set(command.env, "PYTHONNOUSERSITE", "1");
  platform::env_set(command.env, "PYTHONDONTWRITEBYTECODE", "1");
  platform::env_set(command.env, "VOSTREL_GATEWAY_HOST", "127.0.0.1");
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  if (has_bundle) platform::env_set(command.env, "VOSTREL_DATA_DIR", paths.data_dir.string());
  platform::env_set(command.env, "VOSTREL_VOICE_ENABLED_FILE", (paths.data_dir / common::kVoiceEnabledFile).string());
  platform::env_set(command.env, "VOSTREL_SHELL_PID", std::to_string(platform::current_process_id()));
  if (python_exists) platform::env_set(command.env, "VOSTREL_PYTHON", python.string());
  if (const common::Path node = runtime_node_path(paths.root); is_existing_regular_file(node))
    platform::env_set(command.env, "VOSTREL_NODE", node.string());
  return command;
}

common::IoResult<void> runtime_health_check(const common::Path& runtime_folder, const common::Path& data_folder) {
  return runtime_health_check_timed(runtime_folder, data_folder, common::system_clock());
}

common::IoResult<void> runtime_health_check_timed(const common::Path& runtime_folder, const common::Path& data_folder,
                                                  common::Clock& clock) {
  // Whichever run fails, the caller gets this same error and cannot tell from it which program it
  // was.
  auto failed = [] { return common::io_fail(common::IoErrorKind::Other, kRuntimeHealthCheckFailed); };
  if (!run_with_timeout(runtime_cli_command({runtime_folder, data_folder}, {"status", "--json"}), kHealthCheckLimit,
                        clock))
    return failed();
  // Each run gets the full limit afresh, so the limits of one check add up to 60 + 60 + 60 = 180
  // seconds.
  for (const common::Path& program : {runtime_node_path(runtime_folder), runtime_model_server_path(runtime_folder)}) {
    if (!run_with_timeout(version_probe(program, runtime_folder), kHealthCheckLimit, clock)) return failed();
  }
  return {};
}

}  // namespace vostrel::sidecar
