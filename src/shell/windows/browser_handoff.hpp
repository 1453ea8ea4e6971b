// The browser hand-off: a page in the `wizard` or `dashboard` window asks for a new window, the
// web view opens none, and the address goes to the user's browser only when the allow-list admits
// it for the page that asked. Everything else is dropped without a trace.
#pragma once

#include <string>
#include <string_view>

#include "common/io.hpp"
#include "common/url.hpp"
#include "platform/app/app.hpp"

namespace vostrel::shell {

struct ShellContext;

// Decides one new-window request of the window `label` on the event loop. The address goes to the
// context's browser opener (an absolute path; tests give a recording one), or to the desktop's URL
// opener at its usual place when the context names none.
void open_in_browser(ShellContext& context, const platform::app::App& app, std::string_view label,
                     const common::Url& requested);
// The same for an address text; one that does not parse is dropped.
void open_in_browser(ShellContext& context, const platform::app::App& app, std::string_view label,
                     const std::string& requested);

}  // namespace vostrel::shell
