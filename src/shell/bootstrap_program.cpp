// The bootstrap application on the desktop backend, joined to the shell core's window services.
#include <cstdlib>
#include <memory>

#include "common/panic.hpp"
#include "provisioning/bootstrap_app.hpp"
#include "shell/start_apps.hpp"
#include "shell/webview_store_cleanup.hpp"
#include "shell/window_build.hpp"
#include "shell/window_registry.hpp"
#ifdef VOSTREL_HAVE_GTK_BACKEND
#include "platform/app/gtk/gtk_backend.hpp"
#endif

namespace vostrel::shell {

namespace {

// The shell core's window services for the bootstrap application, which lives below the shell.
provisioning::BootstrapShellHooks bootstrap_shell_hooks() {
  provisioning::BootstrapShellHooks hooks;
  hooks.register_page_record = [](platform::app::AppBuilder& builder) { page_record_plugin(builder); };
  hooks.build_window_timed = [](const platform::app::App& app, platform::app::WindowConfig config) {
    return build_bootstrap_window_timed(app, std::move(config));
  };
  hooks.cleanup_webview_stores = [](const common::Path& app_data, const std::optional<common::Path>& profile) {
    (void)cleanup_webview_stores_at_setup(app_data, profile);
  };
  hooks.forget_and_hide = [](const platform::app::App& app, const std::string& label) {
    forget_and_hide_window(app, label);
  };
  return hooks;
}

}  // namespace

void run_bootstrap_app() {
#ifdef VOSTREL_HAVE_GTK_BACKEND
  provisioning::BootstrapAppOptions options;
  options.backend = std::make_shared<platform::app::GtkBackend>();
  options.services = provisioning::system_bootstrap_services();
  options.shell = bootstrap_shell_hooks();
  provisioning::run_bootstrap_app(std::move(options));
#else
  common::panic("this build has no desktop backend");
#endif
}

}  // namespace vostrel::shell
