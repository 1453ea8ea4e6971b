// The program's bootstrap application: the desktop backend and the system's own services.
#include <memory>

#include "bootstrap/bootstrap_app.hpp"
#include "common/panic.hpp"
#ifdef VOSTREL_HAVE_GTK_BACKEND
#include "platform/app/gtk/gtk_backend.hpp"
#endif

namespace vostrel::bootstrap {

void run_bootstrap_program() {
#ifdef VOSTREL_HAVE_GTK_BACKEND
  BootstrapAppOptions options;
  options.backend = std::make_shared<platform::app::GtkBackend>();
  options.services = system_bootstrap_services();
  run_bootstrap_app(std::move(options));
#else
  common::panic("this build has no desktop backend");
#endif
}

}  // namespace vostrel::bootstrap
