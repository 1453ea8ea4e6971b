// The shell application's single-byte flags shared between its threads: whether the status watch
// has put the wizard away after a finished setup, whether the customer asked for the wizard,
// whether the runtime check failed with no setup to restart into, whether the quit has settled
// the update bookkeeping, and whether the update rollback has run. Managed state, made on first use.
#pragma once

#include <atomic>
#include <memory>

#include "platform/app/app.hpp"

namespace vostrel::shell {

struct ShellFlags {
  // Taken with an exchange by the status watch when it decides about the wizard; cleared when
  // the wizard is brought back (and by the watch's own "not hidden" outcome).
  std::atomic<bool> wizard_hidden_after_setup{false};
  // Set when the customer asks for the wizard; cleared together with the flag above.
  std::atomic<bool> wizard_opened_by_customer{false};
  // Set by the status watch when the runtime check failed and its marker could not be written:
  // no sidecar will start in this process.
  std::atomic<bool> runtime_check_failed{false};
  // Taken with an exchange by the quit's update bookkeeping: it gives a start back once.
  std::atomic<bool> quit_bookkeeping_done{false};
  // Taken with an exchange on entry to the update rollback: it runs once, whichever of the setup
  // step and the health check comes first.
  std::atomic<bool> rollback_done{false};
};

inline std::shared_ptr<ShellFlags> shell_flags(const platform::app::App& app) {
  if (auto existing = app.try_state<ShellFlags>()) return existing;
  (void)app.manage<ShellFlags>(std::make_shared<ShellFlags>());  // a second maker loses and reads the first
  return app.try_state<ShellFlags>();
}

}  // namespace vostrel::shell
