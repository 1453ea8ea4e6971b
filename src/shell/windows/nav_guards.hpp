// What a shell window may load: the shell's own pages, blank pages and, under conditions, the
// runtime's three loopback interfaces on 127.0.0.1. The guards are asked by the web view for every
// navigation of a window (false cancels it); the new-window handlers never let a web view open a
// window of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/url.hpp"
#include "platform/app/app.hpp"
#include "shell/state/gate_phase.hpp"

namespace vostrel::shell {

inline constexpr std::uint16_t kAssistantUiPort = 5173;
inline constexpr std::uint16_t kControlCenterPort = 5174;
inline constexpr std::uint16_t kAccountsUiPort = 5175;
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

struct ShellContext;

// What the guards read of the status watch: the health of each loopback interface. Held by the
// shell's context; empty: the status watch's last reading (UiServiceHealth), so that no loopback
// interface counts as healthy before its first pass. The phase is routing's snapshot
// (gate_state_snapshot).
struct NavigationInputs {
  std::function<bool(std::uint16_t port)> ui_port_healthy{};
};

// Pure predicates.
bool is_allowed_app_url(const common::Url& url);
bool is_local_ui_url(const std::optional<common::Url>& url);
bool gate_allows_loopback(const common::Url& url, const GatePhase& phase);

// The rules with their inputs given.
bool window_navigation_allowed(const common::Url& url, const std::function<bool(std::uint16_t)>& ui_port_healthy);
bool guarded_navigation_allowed(const common::Url& url, const std::function<bool(std::uint16_t)>& ui_port_healthy,
                                const std::function<GatePhase()>& gate_phase);

// The guards as windows carry them; an address that does not parse is refused.
bool allow_window_navigation(ShellContext& context, platform::app::App& app, const std::string& label,
                             const std::string& url);
bool guarded_navigation_handler(ShellContext& context, platform::app::App& app, const std::string& label,
                                const std::string& url);

// New-window handlers: the framework never opens the window; these decide what else happens.
void wizard_new_window_handler(ShellContext& context, platform::app::App& app, const std::string& label,
                               const std::string& url);
void dashboard_new_window_handler(ShellContext& context, platform::app::App& app, const std::string& label,
                                  const std::string& url);

// The same as a window's handlers, holding the context: allow_window_navigation,
// guarded_navigation_handler, wizard_new_window_handler, dashboard_new_window_handler.
platform::app::NavigationGuard window_navigation_guard(std::shared_ptr<ShellContext> context);
platform::app::NavigationGuard wizard_navigation_guard(std::shared_ptr<ShellContext> context);
platform::app::NewWindowHandler wizard_new_window(std::shared_ptr<ShellContext> context);
platform::app::NewWindowHandler dashboard_new_window(std::shared_ptr<ShellContext> context);
// For every other window: the request is dropped.
void drop_new_window(platform::app::App& app, const std::string& label, const std::string& url);

}  // namespace vostrel::shell
