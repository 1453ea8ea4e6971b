// The shell application's single-byte flags shared between its threads: whether the status watch
// has put the wizard away after a finished setup, and whether the customer asked for the wizard.
// (The update's once-flags and the runtime check's failure are the update road's.) Managed state,
// made on first use.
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
};

inline std::shared_ptr<ShellFlags> shell_flags(const platform::app::App& app) {
  if (auto existing = app.try_state<ShellFlags>()) return existing;
  (void)app.manage<ShellFlags>(std::make_shared<ShellFlags>());  // a second maker loses and reads the first
  return app.try_state<ShellFlags>();
}

}  // namespace vostrel::shell
