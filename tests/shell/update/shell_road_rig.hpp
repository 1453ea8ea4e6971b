// What the rollback and health-check tests share: a started headless application with the shell
// state on the runtime stand-in, an installed program folder whose restore helper is a small
// program that records how it was started, the pending record and the kept copy of the earlier
// version, and the lines the rollback logs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io.hpp"
#include "install_contract/restore_contract.hpp"
#include "platform/app/headless.hpp"
#include "platform/detached_start.hpp"
#include "platform/paths.hpp"
#include "shell/shell_setup.hpp"
#include "shell/update/shell_road.hpp"
#include "support/lasting_clock.hpp"
#include "support/runtime_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "update/pending_update.hpp"
#include "update/update_install.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr std::string_view kFrom = "0.1.0";
inline constexpr std::string_view kNew = "0.2.0";

// Records its arguments, whole environment, session and standard streams as one JSON file, written
// beside and renamed into place so that a reader sees it whole.
inline std::string recording_program(const common::Path& record) {
  return "#!/usr/bin/python3\n"
         "import json, os, sys\n"
         "record = " +
         Json(record.string()).dump() +
         "\n"
         "streams = [os.readlink('/proc/self/fd/%d' % fd) for fd in (0, 1, 2)]\n"
         "value = {'argv': sys.argv[1:], 'env': dict(os.environ), 'pid': os.getpid(), 'sid': os.getsid(0),\n"
         "         'streams': streams}\n"
         "with open(record + '.tmp', 'w') as f:\n"
         "    json.dump(value, f)\n"
         "os.replace(record + '.tmp', record)\n";
}

struct UpdateRig {
  test::StandIn stand_in;
  // Auto-advancing: a pause moves it at once. It outlives the case for a thread that still sleeps.
  common::FakeClock& clock = test::lasting_fake_clock();
  std::shared_ptr<platform::app::HeadlessBackend> backend = std::make_shared<platform::app::HeadlessBackend>();
  std::optional<platform::app::App> app;
  std::shared_ptr<ShellState> state;
  std::vector<std::vector<std::string>> restarts;
  test::TempDir installed{"vostrel-installed"};
  std::mutex log_mutex;
  std::vector<std::string> logged;
  // Every program the rollback started, with its arguments (started for real).
  std::vector<std::vector<std::string>> starts;

  explicit UpdateRig(bool with_state = true) {
    platform::app::AppBuilder builder;
    builder.restart_exec([this](const std::vector<std::string>& argv) { restarts.push_back(argv); });
    auto built = builder.build(backend);
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    app = *built;
    app->start({});
    if (with_state) {
      state = std::make_shared<ShellState>();
      state->sidecar.paths = stand_in.paths();
      app->manage<ShellState>(state);
    }
    // The installed layout: the program, its folder's marker and the restore helper beside it.
    write(program(), "the program");
    write(installed / platform::kProgramFolderMarker, "");
    write(helper(), recording_program(helper_record()));
    fs::permissions(helper(), fs::perms(0755));
  }

  const common::Path& data() const { return stand_in.data_dir(); }
  common::Path program() const { return installed / "vostrel"; }
  common::Path helper() const { return installed / std::string(install_contract::kRestoreHelperName); }
  common::Path helper_record() const {
    return installed.path().parent_path() / (installed.path().filename().string() + ".helper.json");
  }
  common::Path pending_file() const { return update::pending_update_path(data()); }
  common::Path status_file() const { return data() / "update-status.json"; }
  common::Path kept() const { return update::kept_copy_path(data(), kFrom); }

  static void write(const common::Path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(common::write_file(path, text).has_value()) << path;
  }

  void write_pending(std::uint32_t tries, std::string_view to = kNew) {
    write(pending_file(), update::pending_update_text(kFrom, to, tries));
  }
  void keep_earlier_version() { write(kept() / "vostrel", "the earlier program"); }

  std::vector<int> exits;

  // The road's steps as the tests give them: the program of the installed layout, the log and the
  // detached starts recorded (and made for real), the restart through the application, the pauses
  // on the rig's clock and the runtime's commands on the real one (the stand-in answers at once; a
  // slow start on a busy machine must not count as a timeout).
  update::RoadSteps road_steps() {
    update::RoadSteps steps;
    steps.program = program();
    steps.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      logged.emplace_back(line);
    };
    steps.start_detached = [this](const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<platform::EnvVar>& vars) {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      {
        std::lock_guard lock(log_mutex);
        starts.push_back(call);
      }
      return platform::start_detached(program, args, vars);
    };
    // Through the rig, not a copy of the application: a road the application keeps (the setup
    // step's) must not keep the application alive in turn.
    steps.restart = [this] { app->restart(); };
    steps.exit_application = [this](int code) { exits.push_back(code); };
    steps.clock = &clock;
    steps.command_clock = &common::system_clock();
    return steps;
  }
  // The road as the shell wires it, for the running version, attached to the rig's shell state
  // when it has one; made once per rig.
  std::shared_ptr<update::UpdateRoad> road(std::string_view running = kNew,
                                           std::function<void(update::RoadSteps&)> adjust = {}) {
    if (made_road) return made_road;
    SetupEnvironment env;
    env.road = road_steps();
    if (adjust) adjust(env.road);
    const update::RoadSteps steps = shell_road_steps(*app, env);
    auto road = update::UpdateRoad::make({.app_data = data(), .running_version = std::string(running)}, steps);
    EXPECT_TRUE(road) << road.error();
    if (state) {
      EXPECT_TRUE((*road)->attach_shell(shell_road_reach(state, steps)));
    }
    made_road = *road;
    return made_road;
  }
  std::shared_ptr<update::UpdateRoad> made_road;

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex);
    return logged;
  }

  // How the restore helper was started, once it has written its record.
  std::optional<Json> helper_started() {
    auto text = test::wait_for_file(helper_record());
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  std::vector<std::vector<std::string>> started_programs() {
    std::lock_guard lock(log_mutex);
    return starts;
  }

  std::vector<std::string> bad_versions() {
    auto text = common::read_file(status_file());
    if (!text) return {};
    return Json::parse(*text).value("bad_versions", std::vector<std::string>{});
  }
};

}  // namespace vostrel::shell::testing
