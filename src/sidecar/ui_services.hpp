// The runtime's three loopback interfaces and the gateway behind them: one table that the page
// gate, the server proofs and the shell's navigation rules share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel::sidecar {

struct UiService {
  std::uint16_t port = 0;
  std::string_view name{};
};

inline constexpr std::array<UiService, 3> kUiServices{{
    {5173, "assistant-ui"},
    {5174, "control-center"},
    {5175, "accounts-ui"},
}};
inline constexpr std::uint16_t kGatewayPort = 8787;
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// True for the port of one of the three interfaces.
constexpr bool is_ui_port(std::uint16_t port) {
  for (const auto& service : kUiServices)
    if (service.port == port) return true;
  return false;
}

// Each port of the table between single quotes, joined by ",": '5173','5174','5175'.
std::string quote_ui_ports();

}  // namespace vostrel::sidecar
