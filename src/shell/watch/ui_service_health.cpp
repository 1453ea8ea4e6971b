/*
 * Turns a parsed status answer into three atomic flags and answers a port's health from them.
 */
#include "shell/watch/ui_service_health.hpp"

#include "shell/watch/service_health.hpp"
#include "shell/windows/nav_guards.hpp"

namespace vostrel::shell {

// Each flag is swapped on its own, so a reader on another thread can briefly see a mix of two
// answers. Nothing is latched: a service no longer reported healthy goes back to false.
void read_ui_service_health(const common::Json& answer, UiServiceHealth& health) {
  (void)health.assistant_ui.exchange(service_reports_healthy(answer, kAssistantUiService));
  (void)health.control_center.exchange(service_reports_healthy(answer, kControlCenterService));
  (void)health.accounts_ui.exchange(service_reports_healthy(answer, kAccountsUiService));
}

bool ui_port_healthy(const UiServiceHealth& health, std::optional<std::uint16_t> port) {
  if (!port) return false;
  switch (*port) {
    case kAssistantUiPort: return health.assistant_ui.load();
    case kControlCenterPort: return health.control_center.load();
    case kAccountsUiPort: return health.accounts_ui.load();
    default: return false;
  }
}

}  // namespace vostrel::shell
