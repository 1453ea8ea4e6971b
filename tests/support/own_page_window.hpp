// For tests that open the program's own pages in a real window on the gtk backend: the builder set
// up as the program sets it (the own page store under its policy, the window grant, the page API
// scripts), a bound on the whole run, a window's picture kept among the test artifacts, and the
// run of one setup window of an own page.
#pragma once

#include <glib.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/io.hpp"
#include "context/app_config.hpp"
#include "context/asset_store.hpp"
#include "context/framework_join.hpp"
#include "context/page_api.hpp"
#include "context/window_grant.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::test {

// The own pages with the program's policy, grant and page API scripts.
inline void serve_own_pages(platform::app::AppBuilder& builder) {
  builder.page_server(context::own_origin_page_server(context::embedded_pages(), context::build_app_config()));
  builder.permission_check(context::window_grant_check(context::build_window_grant()));
  for (auto& script : context::page_api_scripts()) builder.init_script(script);
}

// Ends the run with `code` once `seconds` have passed on the loop (a page that never reports).
inline void end_run_after(const platform::app::App& app, unsigned seconds, int code) {
  struct Bound {
    platform::app::App app;
    int code;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer data) -> gboolean {
        auto* bound = static_cast<Bound*>(data);
        bound->app.exit(bound->code);
        return G_SOURCE_REMOVE;
      },
      new Bound{app, code}, [](gpointer data) { delete static_cast<Bound*>(data); });
}

// Keeps the window's picture as <build>/test-artifacts/<folder>/<file>, then ends the run with 0.
inline void keep_picture_then_exit(platform::app::GtkBackend& backend, const platform::app::App& app,
                                   const std::string& label, const std::string& folder, const std::string& file) {
  backend.snapshot_png(label, [app, folder, file](std::optional<std::string> png) {
    if (png) {
      auto dir = binary_dir() / "test-artifacts" / folder;
      std::filesystem::create_directories(dir);
      (void)common::write_file(dir / file, *png);
    }
    app.exit(0);
  });
}

// Builds the application with one setup window (title "Vostrel setup", the setup pages' dark
// background) showing the own page `page`, and runs it until something ends the run, with 2 after
// `seconds`. The run's exit code, or why the application could not be built.
inline std::expected<int, std::string> run_own_page_window(platform::app::AppBuilder& builder,
                                                           std::shared_ptr<platform::app::GtkBackend> backend,
                                                           const std::string& label, const std::string& page,
                                                           platform::app::LogicalSize inner_size,
                                                           unsigned seconds = 90) {
  builder.setup([=](platform::app::App& app) -> std::expected<void, std::string> {
    end_run_after(app, seconds, 2);
    auto made = app.create_window({.label = label,
                                   .url = platform::app::own_page_url(page),
                                   .title = "Vostrel setup",
                                   .inner_size = inner_size,
                                   .webview_background = platform::app::Rgba{0x01, 0x06, 0x0c, 255}});
    if (!made) return std::unexpected(made.error());
    return {};
  });
  auto app = builder.build(std::move(backend));
  if (!app) return std::unexpected(app.error());
  return app->run_return([](platform::app::App&, platform::app::RunEvent&) {});
}

}  // namespace vostrel::test
