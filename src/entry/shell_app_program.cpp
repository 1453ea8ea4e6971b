// The program's shell application: the desktop backend and the system's own surroundings.
#include <memory>

#include "common/panic.hpp"
#include "entry/start_apps.hpp"
#include "shell/shell_app.hpp"
#ifdef VOSTREL_HAVE_GTK_BACKEND
#include "platform/app/gtk/gtk_backend.hpp"
#endif

namespace vostrel::entry {

// Declared [[noreturn]], so both branches must end in a call that never comes back: the desktop
// run with the GTK backend, a panic without it.
void run_shell_app(common::Path product_root, RecheckRuntime recheck, MarkRuntimeCheckFailed mark,
                   std::shared_ptr<std::atomic<bool>> sidecar_spawned) {
#ifdef VOSTREL_HAVE_GTK_BACKEND
  shell::ShellAppOptions options;
  options.backend = std::make_shared<platform::app::GtkBackend>();
  // Moving the shared pointer keeps the application on the same flag as the entry, so a value set
  // here is seen there.
  options.setup_inputs =
      shell::SetupInputs{std::move(product_root), std::move(recheck), std::move(mark), std::move(sidecar_spawned)};
  shell::run_shell_app_on(std::move(options));
#else
  (void)product_root;
  (void)recheck;
  (void)mark;
  (void)sidecar_spawned;
  common::panic("this build has no desktop backend");
#endif
}

}  // namespace vostrel::entry
