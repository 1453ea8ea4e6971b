// The proofs' wait for a reply on a fake clock: a server that answers is given a moment of real
// time to do so; when nothing comes, the fake clock runs to the limit at once.
#pragma once

#include <poll.h>

#include <chrono>

#include "common/clock.hpp"
#include "sidecar/server_proof.hpp"

namespace vostrel::sidecar {

inline ReadableWait fake_clock_wait(common::FakeClock& clock) {
  return [&clock](int fd, std::chrono::milliseconds limit) {
    constexpr int kRealGraceMs = 500;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kRealGraceMs) > 0) return true;
    clock.advance(limit);
    return false;
  };
}

}  // namespace vostrel::sidecar
