// A stand-in for the installed program, for the install tests with real processes. Copied into a
// temporary installed prefix as lib/vostrel/vostrel, it either
//   - reports how it was started: its own path, its arguments, the "version.txt" of its folder and
//     any restore-helper variable it was given, written to $PROBE_REPORT (a temporary file moved
//     into place), or
//   - with "--install-update APP_DATA PACKAGE SHA256_HEX", runs the install of the shell over the
//     staged package as version 0.1.0 installing 0.2.0: the real kept copy, pending record,
//     installer launch and end of the process. Its sidecar stop and restart write marker files.
#include <cstdlib>
#include <string>

#include "common/io.hpp"
#include "install_contract/restore_contract.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "probe_install.hpp"

namespace {

using namespace vostrel;

int report(int argc, char** argv) {
  const char* out = std::getenv("PROBE_REPORT");
  if (!out) return 2;
  auto self = platform::current_exe_path();
  std::string text = (self ? self->string() : std::string("?")) + "\n";
  const auto version = common::read_file(self ? self->parent_path() / "version.txt" : common::Path("/nonexistent"));
  text += "version " + version.value_or("none") + "\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  // The restore helper's orders are its own; a program it starts must not see them.
  for (const char* name : install_contract::kRestoreVars)
    if (const char* value = std::getenv(name)) text += std::string("env ") + name + "=" + value + "\n";
  return common::write_via_pid_tmp(out, text) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--install-update") return vostrel::test::install_staged_package(argv);
  return report(argc, argv);
}
