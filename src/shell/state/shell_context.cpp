/*
 * Builds the shared context from a required shell state and a set of options, moving each option
 * into the part that uses it. Only the consent means gets its default here; the other empty
 * options are passed on as they are.
 */
#include "shell/state/shell_context.hpp"

#include <utility>

#include "platform/polkit_consent.hpp"

namespace vostrel::shell {

std::expected<std::shared_ptr<ShellContext>, std::string> make_shell_context(std::shared_ptr<ShellState> state,
                                                                             ShellContextOptions options) {
  // Refused before anything is made, because users of the context, such as the tray's builder,
  // dereference its state without a test.
  if (!state) return std::unexpected(std::string(kMsgContextWithoutState));
  auto context = std::make_shared<ShellContext>();
  context->state = std::move(state);
  context->quick_unlock.env = std::move(options.quick_unlock);
  if (!context->quick_unlock.env.consent) context->quick_unlock.env.consent = platform::make_system_user_consent();
  context->reports.port = options.report_port;
  context->reports.clock = options.report_clock;
  context->navigation.ui_port_healthy = std::move(options.ui_port_healthy);
  context->browser_opener = std::move(options.browser_opener);
  context->tray_icon_png = std::move(options.tray_icon_png);
  return context;
}

}  // namespace vostrel::shell
