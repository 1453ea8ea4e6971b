// The account check: once the runtime leaves the marker "account-check.due", the port watch has
// the setup service asked for its state on a short thread of its own. The answer is not looked at;
// a verified one has refreshed the setup-service state on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "sidecar/sidecar_life.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kAccountStatePath = "/api/state";
inline constexpr std::chrono::milliseconds kAccountCheckLimit{45'000};

// The thread body: one signed GET "/api/state" within 45 s; the outcome is dropped.
void report_account_check(std::uint16_t port, std::string wizard_secret, std::shared_ptr<sidecar::SidecarState> state,
                          common::Clock* clock);

// Starts it on a detached thread (a thread that cannot start panics).
void start_account_check(std::uint16_t port, std::string wizard_secret, std::shared_ptr<sidecar::SidecarState> state,
                         common::Clock* clock);

}  // namespace vostrel::shell
