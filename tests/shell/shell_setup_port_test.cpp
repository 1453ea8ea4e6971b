// The setup step with the setup service's own port 18090 held by another program (a python3
// listener), in a network namespace of its own: the note on standard error, then the tray and
// the five worker threads all the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/app/headless.hpp"
#include "shell/shell_setup.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
namespace fs = std::filesystem;

TEST(ShellSetupHeldPort, AListenerOn18090LeavesANoteAndTheTrayAndThreadsStillStart) {
  test::TempDir root{"vostrel-shell-port"};
  const common::Path data = root / "data";
  fs::create_directories(data);

  // Another program holds the port: it says so in a file once it listens, and ends with its input.
  const common::Path ready = root / "listening";
  std::ofstream(root / "listener.py") << "import socket, sys\n"
                                         "s = socket.socket()\n"
                                         "s.bind(('127.0.0.1', 18090))\n"
                                         "s.listen()\n"
                                         "open(sys.argv[1], 'w').write('yes')\n"
                                         "sys.stdin.read()\n";
  FILE* listener =
      ::popen(("exec python3 '" + (root / "listener.py").string() + "' '" + ready.string() + "'").c_str(), "w");
  ASSERT_TRUE(listener);
  // A python3 start can take long on a busy machine: the bound only matters when it never listens.
  ASSERT_TRUE(test::wait_for_file(ready, std::chrono::minutes(2)));

  auto backend = std::make_shared<app::HeadlessBackend>();
  auto built = app::AppBuilder().build(backend);
  ASSERT_TRUE(built) << built.error();
  app::App application = *built;
  application.start({});

  std::vector<std::string> notes, workers;
  SetupEnvironment env;
  env.app_data_dir = [data]() -> std::expected<common::Path, std::string> { return data; };
  env.profile_dir = [data]() -> std::optional<common::Path> { return data / "home"; };
  env.print_to_stderr = [&notes](std::string_view text) { notes.emplace_back(text); };
  env.start_worker = [&workers](std::string_view which, WorkerBody) { workers.emplace_back(which); };
  ASSERT_EQ(env.setup_service_port, 18090);

  auto outcome = setup_main_app(SetupInputs{root / "runtime", {}, {}}, application, env);
  ::pclose(listener);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->port_held_at_start);
  EXPECT_EQ(notes, std::vector<std::string>{
                       "vostrel: the setup service port 18090 is held by another process; the gate stays closed\n"});
  EXPECT_TRUE(backend->tray("tray"));
  EXPECT_EQ(workers, (std::vector<std::string>{"microphone indicator", "update health", "port watch",
                                               "UI-secret worker", "status watch"}));
  EXPECT_TRUE(outcome->context);
}

}  // namespace
}  // namespace vostrel::shell
