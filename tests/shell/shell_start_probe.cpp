// A second start of the shell: builds the shell application on the headless backend against the
// given single-instance folder and app-data folder. When another instance holds the guard, the
// build ends this process with 0; a build that comes back prints "built" and ends with 3.
#include <cstdio>
#include <memory>

#include "platform/app/headless.hpp"
#include "shell/shell_app.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace shell = vostrel::shell;
  shell::ShellAppOptions options;
  options.backend = std::make_shared<vostrel::platform::app::HeadlessBackend>();
  options.instance.dir = argv[1];
  const vostrel::common::Path data = argv[2];
  options.setup_environment.app_data_dir = [data]() -> std::expected<vostrel::common::Path, std::string> {
    return data;
  };
  options.setup_environment.profile_dir = [data]() -> std::optional<vostrel::common::Path> { return data / "home"; };
  auto application = shell::build_shell_app(std::move(options));
  (void)application;
  std::puts("built");
  return 3;
}
