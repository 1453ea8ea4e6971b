// The page gate: an initialization script for the windows that may show the runtime's loopback
// interfaces. On those pages it keeps the cookie "vostrel_ui", and every request the page makes to
// a local server, behind a gate that only the shell opens (`__vostrelGate`), right after it has
// proven the page's own server and the gateway. Pages elsewhere are left alone.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::sidecar {

inline constexpr std::string_view kGateCookie = "vostrel_ui";
inline constexpr std::string_view kKeepalivePath = "/__vostrel/keepalive";
inline constexpr std::string_view kGateFunction = "__vostrelGate";
inline constexpr std::string_view kGateOpenFunction = "__vostrelGateOpen";

// The script with its ports filled in; a new copy at every call.
std::string build_gate_script();

}  // namespace vostrel::sidecar
