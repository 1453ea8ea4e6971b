/*
 * Runs one signed request on a detached thread and drops its result; what remains is what the
 * exchange records in the setup status.
 */
#include "shell/watch/account_check.hpp"

#include <utility>

#include "common/thread.hpp"
#include "sidecar/signed_client.hpp"

namespace vostrel::shell {

void report_account_check(std::uint16_t port, std::string wizard_secret, std::shared_ptr<sidecar::SidecarState> state,
                          common::Clock* clock) {
  sidecar::ExchangeEnv env;
  if (clock) env.clock = clock;
  env.status = state ? &state->setup_status : nullptr;
  (void)sidecar::send_signed_request(port, wizard_secret, "GET", kAccountStatePath, kAccountCheckLimit, env);
}

void start_account_check(std::uint16_t port, std::string wizard_secret, std::shared_ptr<sidecar::SidecarState> state,
                         common::Clock* clock) {
  // The thread owns its secret and a share of the state; the clock stays a bare pointer and must
  // outlive the thread.
  common::spawn_detached("account-check", [port, secret = std::move(wizard_secret), state = std::move(state), clock] {
    report_account_check(port, secret, state, clock);
  });
}

}  // namespace vostrel::shell
