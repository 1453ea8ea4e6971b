// The entry's start decision and the two runtime hooks of the shell, answered by provisioning.
#include "provisioning/start_decision.hpp"

#include "entry/start_apps.hpp"

namespace vostrel::entry {

std::optional<common::Path> choose_start_runtime() { return provisioning::choose_start_runtime(); }

bool recheck_active_runtime(const common::Path& product_root) {
  return provisioning::recheck_active_runtime(product_root);
}

common::IoResult<void> mark_runtime_check_failed() { return provisioning::mark_runtime_check_failed(); }

}  // namespace vostrel::entry
