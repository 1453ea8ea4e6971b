// A small program on the headless backend with the single-instance guard, started as real
// processes by the tests. Usage: instance_probe DIR OUT [ARGS...]
//   The first instance writes OUT.ready, waits for a second start, writes its argv and cwd as
//   JSON to OUT and ends with 0. With the argument --restart-once the first instance restarts
//   itself once (the guard must be free for the new process) before it waits.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/io.hpp"
#include "common/json.hpp"
#include "platform/app/headless.hpp"
#include "platform/app/single_instance.hpp"

using namespace vostrel;
using namespace vostrel::platform::app;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string dir = argv[1];
  std::string out = argv[2];
  bool restart_once = false;
  for (int i = 3; i < argc; ++i) restart_once |= std::string(argv[i]) == "--restart-once";
  bool restarted = std::getenv("INSTANCE_PROBE_RESTARTED") != nullptr;

  AppBuilder builder;
  builder.plugin(single_instance_plugin(
      [out](App& app, const std::vector<std::string>& args, const std::string& cwd) {
        common::Json record = {{"argv", args}, {"cwd", cwd}, {"pid", ::getpid()}};
        (void)common::atomic_write(out, record.dump(), 0644);
        app.exit(0);
      },
      SingleInstanceOptions{.identifier = "probe", .dir = dir, .clock = nullptr}));
  builder.setup([=](App& app) -> std::expected<void, std::string> {
    if (restart_once && !restarted) {
      ::setenv("INSTANCE_PROBE_RESTARTED", "1", 1);
      app.restart();
      return {};
    }
    std::string ready = std::to_string(::getpid()) + (restarted ? " restarted" : "");
    (void)common::atomic_write(out + ".ready", ready, 0644);
    return {};
  });
  auto app = builder.build(std::make_shared<HeadlessBackend>());
  if (!app) return 3;
  app->run({});
}
