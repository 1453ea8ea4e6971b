// The shell application on the headless backend as a real process, for the quit tests: it runs
// the program's own loop (quit signals, the session-end watch) with a runtime stand-in as its
// product root and starts the sidecar as the status watch would.
// Usage: shell_quit_probe INSTANCE_DIR DATA_DIR PRODUCT_ROOT
//   DATA_DIR/shell-events.log  the event log
//   DATA_DIR/probe.ready       the sidecar's pid, once it runs and the session-end watch listens
//   DATA_DIR/probe.shutdown    one line per change of the shutting-down flag ("1" or "0")
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "common/event_log.hpp"
#include "common/io.hpp"
#include "platform/app/headless.hpp"
#include "platform/session_end_watch.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_setup.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  using namespace vostrel;
  const common::Path data = argv[2];
  common::set_event_log_path(data / "shell-events.log");

  shell::ShellAppOptions options;
  options.backend = std::make_shared<platform::app::HeadlessBackend>();
  options.instance.dir = argv[1];
  options.setup_inputs.product_root = argv[3];
  // The runtime check lasts until the quit here: the status watch waits on it and stays out of the
  // way (no windows, no status passes); the probe starts the sidecar itself, as the watch would.
  // The quit lets the check end (failed, which starts nothing), so that the watch's thread ends
  // and the end of the loop joins it.
  auto quitting = std::make_shared<std::promise<void>>();
  options.setup_inputs.recheck = [quit = quitting->get_future().share()](const common::Path&) {
    quit.wait();
    return false;
  };
  options.setup_environment.app_data_dir = [data]() -> std::expected<common::Path, std::string> { return data; };
  options.setup_environment.profile_dir = [data]() -> std::optional<common::Path> { return data / "home"; };
  shell::ShellApp shell = shell::build_shell_app(std::move(options));
  shell.app.on_release([quitting] { quitting->set_value(); });

  // The watch the program's loop would start, with a report of every change for the test.
  platform::start_session_end_watch([data](bool shutting_down) {
    FILE* f = std::fopen((data / "probe.shutdown").c_str(), "a");
    if (!f) return;
    std::fputs(shutting_down ? "1\n" : "0\n", f);
    std::fclose(f);
  });
  shell.app.post_to_main_thread([outcome = shell.outcome, data] {
    if (!*outcome) std::_Exit(4);
    const auto& state = (*outcome)->context->state;
    sidecar::start_sidecar_first(state->sidecar);
    std::lock_guard lock(state->sidecar.sidecar.mutex);
    if (!state->sidecar.sidecar.child) std::_Exit(5);
    (void)common::atomic_write(data / "probe.ready", std::to_string(state->sidecar.sidecar.child->pid()), 0644);
  });
  shell::run_shell_loop(std::move(shell));
}
