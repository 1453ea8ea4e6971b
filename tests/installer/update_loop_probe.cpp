// The installed program of the update loop test: one binary laid down as every version (the version
// is the "version.txt" of its folder). Each start appends "start VERSION [ARGS...]" to
// $PROBE_REPORT, then
//   - with "--install-update APP_DATA PACKAGE SHA256_HEX" installs 0.2.0 over itself, or
//   - when the pending update record of $PROBE_APP_DATA names this version as the new one, runs
//     the setup step's start count and the first-launch health check of the shell against the
//     runtime at $PROBE_RUNTIME_ROOT, as a freshly installed version does, and ends with the code
//     the check asks for (a rollback ends it with 0 and leaves the restore to the helper), or
//   - ends at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/io.hpp"
#include "platform/app/headless.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "probe_install.hpp"
#include "shell/shell_setup.hpp"
#include "shell/update/shell_road.hpp"
#include "update/pending_update.hpp"
#include "update/update_road.hpp"

namespace {

using namespace vostrel;

void report_start(const std::string& version, int argc, char** argv) {
  const char* out = std::getenv("PROBE_REPORT");
  if (!out) return;
  std::string line = "start " + version;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  auto fd = common::open_regular_for_write_nofollow(out, true, 0644);
  if (fd) (void)common::write_all_fd(fd->get(), line);
}

int first_launch(const common::Path& root, const common::Path& app_data, const std::string& version) {
  common::set_event_log_path(app_data / common::kEventLogFile);
  auto record = update::read_pending_update(app_data);
  if (!record || record->to != version) return 0;
  auto built = platform::app::AppBuilder().build(std::make_shared<platform::app::HeadlessBackend>());
  if (!built) return 7;
  platform::app::App app = *built;
  app.start({});
  auto state = std::make_shared<shell::ShellState>();
  state->sidecar.paths = {root, app_data};
  state->sidecar.sidecar.first_start_done = true;  // the sidecar came up: the check asks the runtime
  // The road as the setup step makes it, for this version: its count of this start, then the
  // check on the health thread's body.
  int code = 0;
  shell::SetupEnvironment env;
  env.road.exit_application = [&code](int asked) { code = asked; };
  const update::RoadSteps steps = shell::shell_road_steps(app, env);
  auto road = update::UpdateRoad::make({.app_data = app_data, .running_version = version}, steps);
  if (!road) return 7;
  if (!(*road)->attach_shell(shell::shell_road_reach(state, steps))) return 7;
  if ((*road)->count_this_start() == update::RollbackOutcome::restore_started) return 0;
  (*road)->first_launch_check();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  auto self = platform::current_exe_path();
  if (!self) return 2;
  const std::string version = common::read_file(self->parent_path() / "version.txt").value_or("none");
  report_start(version, argc, argv);
  if (argc == 5 && std::string(argv[1]) == "--install-update") return vostrel::test::install_staged_package(argv);
  const char* root = std::getenv("PROBE_RUNTIME_ROOT");
  const char* app_data = std::getenv("PROBE_APP_DATA");
  if (!root || !app_data) return 0;
  if (!common::path_exists_nofollow(update::pending_update_path(app_data))) return 0;
  return first_launch(root, app_data, version);
}
