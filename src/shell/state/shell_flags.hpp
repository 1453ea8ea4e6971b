// The shell application's single-byte flags shared between its threads: whether the status watch
// has put the wizard away after a finished setup, and whether the customer asked for the wizard.
// (The update's once-flags and the runtime check's failure are the update road's.) One pair, held
// by the shell's context for the status watch and the routing.
#pragma once

#include <atomic>

namespace vostrel::shell {

struct ShellFlags {
  // Taken with an exchange by the status watch when it decides about the wizard; cleared when
  // the wizard is brought back (and by the watch's own "not hidden" outcome).
  std::atomic<bool> wizard_hidden_after_setup{false};
  // Set when the customer asks for the wizard; cleared together with the flag above.
  std::atomic<bool> wizard_opened_by_customer{false};
};

}  // namespace vostrel::shell
