// The health of the runtime's three loopback interfaces as the status watch last read it from the
// runtime's status answer: held by the shell's context, rewritten by every pass, read by the
// navigation guards, the routing and the watch itself. Nothing is healthy before the first pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kAssistantUiService = "assistant-ui";
inline constexpr std::string_view kControlCenterService = "control-center";
inline constexpr std::string_view kAccountsUiService = "accounts-ui";
inline constexpr std::string_view kUiGatewayService = "ui-gateway";

struct UiServiceHealth {
  std::atomic<bool> assistant_ui{false};
  std::atomic<bool> control_center{false};
  std::atomic<bool> accounts_ui{false};
};

// Rewrites the three flags from a parsed status answer, in the order assistant-ui, control-center,
// accounts-ui: each is true only when services.<name>.healthy is the JSON value true.
void read_ui_service_health(const common::Json& answer, UiServiceHealth& health);

// 5173 while the assistant interface is healthy, 5174 the control center, 5175 the accounts
// interface; false for no port, any other port, and before the status watch has run.
bool ui_port_healthy(const UiServiceHealth& health, std::optional<std::uint16_t> port);

}  // namespace vostrel::shell
