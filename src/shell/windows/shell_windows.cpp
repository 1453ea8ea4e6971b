/*
 * Describes the shell's windows and has them built: `main`, the wizard and the microphone badge at
 * the start, the guide windows on request. The windows start from one common description with the
 * plain navigation guard and dropped new-window requests, and each builder then changes what its
 * window needs. Window labels act as identity: a request for a label that already exists brings
 * that window forward instead of building a second one.
 */
#include "shell/windows/shell_windows.hpp"

#include "common/own_origin.hpp"
#include "platform/app/window_fit.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/nav_guards.hpp"
#include "window_core/window_build.hpp"

namespace vostrel::shell {
namespace {

using platform::app::App;
using platform::app::WindowConfig;

// The context must already be owned by a shared_ptr, since the guard takes a share of it through
// shared_from_this. Size and position are left for the caller to set.
WindowConfig page_window(ShellContext& context, std::string_view label, std::string_view page, std::string_view title) {
  WindowConfig config;
  config.label = std::string(label);
  config.url = platform::app::own_page_url(page);
  config.title = std::string(title);
  config.on_navigation = window_navigation_guard(context.shared_from_this());
  // The web view never opens a window of its own for these windows.
  config.on_new_window = drop_new_window;
  return config;
}

void apply_fit(WindowConfig& config, const platform::app::FittedWindow& fit) {
  config.inner_size = fit.size;
  config.position = fit.position;
}

}  // namespace

// The order matters: `main` comes first, and a wizard that can't be built also leaves the badge
// unbuilt.
void create_shell_windows(ShellContext& context, const App& app, const WindowPlan& plan) {
  WindowConfig main = page_window(context, kMainLabel, kLoadingPage, kMainTitle);
  apply_fit(main, platform::app::fit_window_to_monitor(app, kMainWant.width, kMainWant.height));
  main.init_scripts = {plan.gate_script};
  // A failed build ends the task silently: nothing after it is built.
  if (!window_core::build_window_timed(app, std::string(kMainLabel), std::move(main), true)) return;

  WindowConfig wizard = page_window(context, kWizardLabel, kWizardPage, kWizardTitle);
  apply_fit(wizard, platform::app::fit_window_to_monitor(app, kWizardWant.width, kWizardWant.height));
  wizard.init_scripts = {plan.wizard_init_script, plan.gate_script};
  // These two replace the defaults from page_window. Without them the wizard could load a healthy
  // interface before the gate phase is done, and its links to the browser and the guides would be
  // dropped.
  wizard.on_navigation = wizard_navigation_guard(context.shared_from_this());
  wizard.on_new_window = wizard_new_window(context.shared_from_this());
  if (!window_core::build_window_timed(app, std::string(kWizardLabel), std::move(wizard), plan.show_wizard)) return;

  WindowConfig badge = page_window(context, kMicIndicatorLabel, kMicIndicatorPage, kMicIndicatorTitle);
  badge.inner_size = kMicIndicatorSize;
  badge.position = kMicIndicatorPosition;
  badge.resizable = false;
  badge.decorations = false;
  badge.always_on_top = true;
  badge.skip_taskbar = true;
  (void)window_core::build_window_timed(app, std::string(kMicIndicatorLabel), std::move(badge), false);
}

// Unlike the normal `main`, this window gets no gate script and no size fitted to the monitor.
void show_check_failed_page(ShellContext& context, const App& app) {
  // After an earlier main this build fails and the existing main keeps its page.
  (void)window_core::build_window_timed(app, std::string(kMainLabel),
                                        page_window(context, kMainLabel, kCheckFailedPage, kMainTitle), true);
}

void restart_app_task(const App& app) { app.restart(); }

// A window that already exists keeps its page: the given page and title are used when a new one is
// built.
void open_window_task(ShellContext& context, const App& app, const std::string& label, const std::string& page,
                      const std::string& title) {
  if (auto window = app.window(label)) {
    // Each request is still sent when an earlier one failed.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  WindowConfig config = page_window(context, label, page, title);
  config.inner_size = kGuideSize;
  (void)window_core::build_window_timed(app, label, std::move(config), true);
}

std::optional<GuideWindowSpec> open_guide_window(const common::Url& url) {
  if (!common::is_own_origin(url)) return std::nullopt;
  // The guide must be asked for by its bare address; a query or fragment would otherwise be lost,
  // as the window is built from the page name alone.
  if (url.has_query || url.has_fragment) return std::nullopt;
  // A pathname starts with a slash and the page constant doesn't, hence the prefix. The whole path
  // has to match, so a guide's name inside a subfolder gives nothing.
  if (url.pathname == "/" + std::string(kChatgptGuidePage)) {
    return GuideWindowSpec{std::string(kChatgptGuideLabel), std::string(kChatgptGuidePage),
                           std::string(kChatgptGuideTitle)};
  }
  if (url.pathname == "/" + std::string(kClaudeGuidePage)) {
    return GuideWindowSpec{std::string(kClaudeGuideLabel), std::string(kClaudeGuidePage),
                           std::string(kClaudeGuideTitle)};
  }
  return std::nullopt;
}

}  // namespace vostrel::shell
