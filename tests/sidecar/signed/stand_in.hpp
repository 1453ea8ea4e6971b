// The stand-in runtime's setup service (tests/runtime_double/setup_service.py) run as its own
// process for one test, with a scenario and a journal in a temporary folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::test {

class StandInSetupService {
 public:
  // Starts the service and waits until it listens; port 0 in the scenario picks a free port.
  StandInSetupService(const std::string& secret, const common::Json& scenario);
  ~StandInSetupService();
  StandInSetupService(const StandInSetupService&) = delete;
  StandInSetupService& operator=(const StandInSetupService&) = delete;

  std::uint16_t port() const { return port_; }
  // One object per connection the service has finished with.
  std::vector<common::Json> journal() const;
  // The journal's file, one line per object, for a test that waits for a line to appear.
  common::Path journal_path() const { return dir_ / "journal.jsonl"; }

 private:
  TempDir dir_{"vostrel-setup-service"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vostrel::test
