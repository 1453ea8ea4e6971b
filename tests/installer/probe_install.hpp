// What the installed-program probes share: the install of the shell over a staged package, run as
// version 0.1.0 installing 0.2.0 (the real kept copy, pending record, installer launch and end of
// the process; the sidecar stop and the restart write marker files).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/app_data_files.hpp"
#include "common/crypto.hpp"
#include "common/event_log.hpp"
#include "common/io.hpp"
#include "platform/paths.hpp"
#include "update/update_install.hpp"

namespace vostrel::test {

// argv: PROGRAM --install-update APP_DATA PACKAGE SHA256_HEX. Returns only when nothing launched.
inline int install_staged_package(char** argv) {
  const common::Path app_data = argv[2];
  common::set_event_log_path(app_data / common::kEventLogFile);
  update::ReadyUpdateRecord record;
  record.update.app_name = "vostrel";
  record.update.version = "0.2.0";
  record.update.executable_args = {argv[0], "--minimized"};
  record.package_path = argv[3];
  const auto digest = common::from_hex(argv[4]);
  if (!digest || digest->size() != record.package_sha256.size()) return 4;
  std::copy(digest->begin(), digest->end(), record.package_sha256.begin());
  update::ReadyUpdate ready;
  ready.store(record);
  update::InstallSteps steps;
  steps.stop_sidecar = [&] { (void)common::write_file(app_data / "probe-sidecar-stopped", "1"); };
  steps.restart = [&] {
    (void)common::write_file(app_data / "probe-restarted", "1");
    std::fflush(nullptr);
    std::_Exit(5);
  };
  update::install_ready_update(ready, "0.1.0", app_data, steps);
  return 6;  // neither launched nor restarted
}

}  // namespace vostrel::test
