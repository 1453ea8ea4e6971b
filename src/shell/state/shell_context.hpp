// The shell application's context: every piece of state its parts share, made once by the setup
// step and handed explicitly to each worker (their inputs carry it), to the tray's and the windows'
// handlers (their closures hold it) and to the run-event handler. Nothing in the shell finds it by
// type in the application. It never holds the application: the application's closures hold the
// context, so the context may not hold them in turn.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "shell/run_events.hpp"
#include "shell/state/shell_flags.hpp"
#include "shell/state/shell_state.hpp"
#include "shell/tray/tray_tooltip.hpp"
#include "shell/watch/port_watch_wake.hpp"
#include "shell/watch/quick_unlock.hpp"
#include "shell/watch/ui_service_health.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/window_routing.hpp"
#include "sidecar/signed_client.hpp"
#include "sidecar/ui_activity.hpp"
#include "sidecar/ui_gate.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kMsgContextWithoutState = "the shell context has no shell state";

// What a context is made with besides the shell state; every member has the system's own as its
// default (tests give their own).
struct ShellContextOptions {
  // The quick unlock's means; an empty member is the system's own.
  QuickUnlockEnv quick_unlock{};
  // The program that hands an admitted address to the browser (an absolute path); none: the
  // desktop's URL opener at its usual place.
  std::optional<common::Path> browser_opener{};
  // Where the hidden-window reports go and the clock they wait on (none: the application's clock).
  std::uint16_t report_port = sidecar::kSetupServicePort;
  common::Clock* report_clock = nullptr;
  // What the guards ask about an interface's health; none: the status watch's last reading.
  std::function<bool(std::uint16_t port)> ui_port_healthy{};
  // The program's picture for the tray (PNG bytes); empty: the tray has none of its own.
  std::string tray_icon_png{};
};

struct ShellContext : std::enable_shared_from_this<ShellContext> {
  // The shell state: the sidecar's part, the update road, the phase and its last gate answer.
  std::shared_ptr<ShellState> state;
  // The tray's tooltip record with its pending store (the status watch and the microphone write it).
  std::shared_ptr<TrayTooltipState> tooltip = std::make_shared<TrayTooltipState>();
  // The two wizard flags the status watch and the routing share.
  ShellFlags flags;
  // The routing's remembered window request.
  RoutingState routing;
  // The interfaces' health as the status watch last read it.
  UiServiceHealth ui_health;
  // The UI-secret worker's streak and port-taken flag, and the open time of the interface windows.
  std::shared_ptr<sidecar::UiGateStatus> gate_status = std::make_shared<sidecar::UiGateStatus>();
  std::shared_ptr<sidecar::UiOpenSince> open_since = std::make_shared<sidecar::UiOpenSince>();
  // The port watch's pause and the quick unlock's wake of it.
  PortWatchWake port_watch_wake;
  QuickUnlock quick_unlock;
  HiddenWindowReports reports;
  NavigationInputs navigation;
  std::optional<common::Path> browser_opener;
  std::string tray_icon_png;
};

// The context over `state`; fails with kMsgContextWithoutState when there is none.
std::expected<std::shared_ptr<ShellContext>, std::string> make_shell_context(std::shared_ptr<ShellState> state,
                                                                             ShellContextOptions options = {});

}  // namespace vostrel::shell
