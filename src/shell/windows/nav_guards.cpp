/*
 * Decides which addresses a shell window may load and what a new-window request leads to. A guard
 * parses the address, tests it against the shell's own pages and the loopback interfaces, then
 * asks for the health of the interface's port. The wizard's guard also requires the gate phase to
 * be done before it admits a loopback page. Health and phase are passed in as functions, so they
 * are read at the moment of the navigation, and the rules can be run with given inputs.
 */
#include "shell/windows/nav_guards.hpp"

#include "common/own_origin.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/watch/ui_service_health.hpp"
#include "shell/windows/browser_handoff.hpp"
#include "shell/windows/shell_windows.hpp"
#include "shell/windows/window_routing.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;

bool is_loopback_host(const common::Url& url) { return url.scheme() == "http" && url.hostname == kLoopbackHost; }

std::optional<std::uint16_t> explicit_port(const common::Url& url) {
  // The reader leaves the port empty when none was written or it was the scheme's default.
  if (url.port.empty()) return std::nullopt;
  return url.port_or_default();
}

bool is_interface_port(std::optional<std::uint16_t> port) {
  return port && (*port == kAssistantUiPort || *port == kControlCenterPort || *port == kAccountsUiPort);
}

// The fallback captures the context by reference, so the returned function must not outlive the
// guard call that asked for it.
std::function<bool(std::uint16_t)> health_of(ShellContext& context) {
  if (context.navigation.ui_port_healthy) return context.navigation.ui_port_healthy;
  // The status watch's last reading; nothing counts as healthy before its first pass.
  return [&context](std::uint16_t port) { return ui_port_healthy(context.ui_health, port); };
}

// Taking the snapshot is put off until the function is called. Both captures are references, valid
// for the length of the guard call.
std::function<GatePhase()> phase_of(ShellContext& context, const App& app) {
  return [&context, &app] { return gate_state_snapshot(context, app); };
}

}  // namespace

// This tests the form of an address, not whether its interface is up; window_navigation_allowed
// adds the health. Outside the shell's own origin, schemes such as https and file are refused.
bool is_allowed_app_url(const common::Url& url) {
  const std::string scheme = url.scheme();
  if (common::is_own_origin(url)) return true;
  if (scheme == "about") return true;
  // The loopback interfaces only: no other http or https host is ever the shell's own.
  if (scheme == "http") return is_local_ui_url(url);
  return false;
}

bool is_local_ui_url(const std::optional<common::Url>& url) {
  return url && is_loopback_host(*url) && is_interface_port(explicit_port(*url));
}

// True for an address off the loopback host doesn't mean it may be loaded: this rule narrows
// window_navigation_allowed and can't stand in for it.
bool gate_allows_loopback(const common::Url& url, const GatePhase& phase) {
  if (!is_loopback_host(url)) return true;
  return phase.kind == GatePhase::Kind::done;
}

bool window_navigation_allowed(const common::Url& url, const std::function<bool(std::uint16_t)>& ui_port_healthy) {
  if (!is_allowed_app_url(url)) return false;
  if (is_loopback_host(url)) {
    auto port = explicit_port(url);
    return is_interface_port(port) && ui_port_healthy(*port);
  }
  return true;
}

bool guarded_navigation_allowed(const common::Url& url, const std::function<bool(std::uint16_t)>& ui_port_healthy,
                                const std::function<GatePhase()>& gate_phase) {
  if (!window_navigation_allowed(url, ui_port_healthy)) return false;  // no phase is read
  // The phase is also read for the shell's own pages that passed the first rule, although their
  // result doesn't depend on it.
  return gate_allows_loopback(url, gate_phase());
}

bool allow_window_navigation(ShellContext& context, App&, const std::string&, const std::string& url) {
  auto parsed = common::parse_url(url);
  return parsed && window_navigation_allowed(*parsed, health_of(context));
}

bool guarded_navigation_handler(ShellContext& context, App& app, const std::string&, const std::string& url) {
  auto parsed = common::parse_url(url);
  return parsed && guarded_navigation_allowed(*parsed, health_of(context), phase_of(context, app));
}

// The two steps are independent: the browser hand-off applies its own allow-list to the address,
// while one of the shell's guide pages opens in a window of the application.
void wizard_new_window_handler(ShellContext& context, App& app, const std::string& label, const std::string& url) {
  open_in_browser(context, app, label, url);
  auto parsed = common::parse_url(url);
  if (!parsed) return;
  // The task holds its own copy of the guide's description and a share of the context, because it
  // may run after this handler has returned and its references are gone.
  if (auto desc = open_guide_window(*parsed)) {
    // A failed post (the loop has ended) is dropped.
    (void)app.post_to_app([context = context.shared_from_this(), desc = *desc](const App& on_loop) {
      open_window_task(*context, on_loop, desc.label, desc.page, desc.title);
    });
  }
}

void dashboard_new_window_handler(ShellContext& context, App& app, const std::string& label, const std::string& url) {
  open_in_browser(context, app, label, url);
}

// The closure shares ownership of the context, so the context lives at least as long as a window
// that carries the guard.
platform::app::NavigationGuard window_navigation_guard(std::shared_ptr<ShellContext> context) {
  return [context = std::move(context)](App& app, const std::string& label, const std::string& url) {
    return allow_window_navigation(*context, app, label, url);
  };
}

platform::app::NavigationGuard wizard_navigation_guard(std::shared_ptr<ShellContext> context) {
  return [context = std::move(context)](App& app, const std::string& label, const std::string& url) {
    return guarded_navigation_handler(*context, app, label, url);
  };
}

platform::app::NewWindowHandler wizard_new_window(std::shared_ptr<ShellContext> context) {
  return [context = std::move(context)](App& app, const std::string& label, const std::string& url) {
    wizard_new_window_handler(*context, app, label, url);
  };
}

platform::app::NewWindowHandler dashboard_new_window(std::shared_ptr<ShellContext> context) {
  return [context = std::move(context)](App& app, const std::string& label, const std::string& url) {
    dashboard_new_window_handler(*context, app, label, url);
  };
}

void drop_new_window(App&, const std::string&, const std::string&) {}

}  // namespace vostrel::shell
