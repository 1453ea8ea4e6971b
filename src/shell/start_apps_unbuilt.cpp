// The bootstrap application on the desktop backend, and the stand-in for the shell application
// until it is built.
#include <cstdlib>
#include <memory>

#include "common/panic.hpp"
#include "provisioning/bootstrap_app.hpp"
#include "shell/start_apps.hpp"
#ifdef VOSTREL_HAVE_GTK_BACKEND
#include "platform/app/gtk/gtk_backend.hpp"
#endif

namespace vostrel::shell {

void run_bootstrap_app() {
#ifdef VOSTREL_HAVE_GTK_BACKEND
  provisioning::BootstrapAppOptions options;
  options.backend = std::make_shared<platform::app::GtkBackend>();
  options.services = provisioning::system_bootstrap_services();
  provisioning::run_bootstrap_app(std::move(options));
#else
  common::panic("this build has no desktop backend");
#endif
}

}  // namespace vostrel::shell
