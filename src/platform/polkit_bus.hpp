// polkit's authority on D-Bus, through GIO: the peer the Linux consent check asks. Every check
// runs on a private bus connection of its own, so a prompt is cancelled on the connection that
// asked for it and whatever a connection registered ends with it.
#pragma once

#include <memory>
#include <string>

#include "platform/polkit_consent.hpp"

namespace vostrel::platform {

struct PolkitBusOptions {
  // The bus polkit is on; empty: the system bus.
  std::string bus_address;
  std::string action_id = std::string(kQuickUnlockAction);
  // The process the checks are about; 0: this process, named by the asking connection itself.
  int subject_pid = 0;
};

std::shared_ptr<PolkitPeer> make_polkit_bus_peer(PolkitBusOptions options = {});

}  // namespace vostrel::platform
