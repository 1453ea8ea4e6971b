#include "shell/windows/browser_handoff.hpp"

#include "platform/browser_open.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/url_allow_list.hpp"
#include "sidecar/setup_service_state.hpp"
#include "sidecar/sidecar_life.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {

void open_in_browser(ShellContext& context, const platform::app::App& app, std::string_view label,
                     const common::Url& requested) {
  const std::string name(label);
  if (!app.window(name)) return;
  const auto page = window_core::window_page_url(app, name);
  if (!page) return;
  // The ids the setup service announced, withheld unless the account is open or in the background.
  auto announced = [&context] { return sidecar::read_oauth_client_ids(context.state->sidecar.setup_status); };
  if (!is_allowed_browser_url(*page, requested, announced)) return;
  // An opener that cannot be started is not retried and not reported.
  if (context.browser_opener) {
    (void)platform::open_url_with(*context.browser_opener, requested.href);
    return;
  }
  (void)platform::open_url_in_browser(requested.href);
}

void open_in_browser(ShellContext& context, const platform::app::App& app, std::string_view label,
                     const std::string& requested) {
  auto parsed = common::parse_url(requested);
  if (parsed) open_in_browser(context, app, label, *parsed);
}

}  // namespace vostrel::shell
