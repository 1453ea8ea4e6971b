// The stand-in runtime's gateway and interfaces (tests/runtime_double/loopback_ui.py) run as their
// own process for one test: the proofs keyed with a given key, the keepalive WebSocket, the
// activity answer and the impostor modes of its scenario.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::test {

class LoopbackStandIn {
 public:
  // Starts the servers and waits until every port listens.
  LoopbackStandIn(const std::string& key, const common::Json& scenario = common::Json::object());
  ~LoopbackStandIn();
  LoopbackStandIn(const LoopbackStandIn&) = delete;
  LoopbackStandIn& operator=(const LoopbackStandIn&) = delete;

  // Stops the servers (open keepalive sockets close) and waits for the process to end.
  void stop();
  // One object per request, in order.
  std::vector<common::Json> journal() const;

 private:
  TempDir dir_{"vostrel-loopback"};
  pid_t pid_ = -1;
};

}  // namespace vostrel::test
