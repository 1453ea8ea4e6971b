// For tests on the gtk backend: builds the application and runs the test's steps as the loop's
// first task, then ends the run. Header-only: only the gtk tests include it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/app/gtk/gtk_backend.hpp"

namespace vostrel::test {

// The exit code of the run (0 once the steps are done), or -1 when the application could not be
// built (a test failure is recorded).
inline int run_steps_on_loop(
    platform::app::AppBuilder& builder, std::shared_ptr<platform::app::GtkBackend> backend,
    std::function<void(platform::app::App&)> steps,
    platform::app::RunEventHandler on_event = [](platform::app::App&, platform::app::RunEvent&) {}) {
  builder.setup([steps = std::move(steps)](platform::app::App& app) -> std::expected<void, std::string> {
    bool posted = app.post_to_main_thread([app, steps]() mutable {
      steps(app);
      app.exit(0);
    });
    if (!posted) return std::unexpected(std::string("the loop took no task"));
    return {};
  });
  auto app = builder.build(std::move(backend));
  if (!app) {
    ADD_FAILURE() << app.error();
    return -1;
  }
  return app->run_return(std::move(on_event));
}

}  // namespace vostrel::test
