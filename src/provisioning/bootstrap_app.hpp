// The bootstrap application: the desktop application that runs when no approved runtime is active.
// One window `bootstrap` on the embedded setup page, the tray `setup-tray`, and the seven page
// commands of bootstrap_commands.hpp. No sidecar, no watcher thread, no update check.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/application_context.hpp"
#include "platform/app/app.hpp"
#include "platform/app/single_instance.hpp"
#include "provisioning/bootstrap_commands.hpp"

namespace vostrel::provisioning {

inline constexpr std::string_view kBootstrapLabel = "bootstrap";
inline constexpr std::string_view kBootstrapPage = "bootstrap.html";
inline constexpr std::string_view kBootstrapPagePath = "/bootstrap.html";
inline constexpr std::string_view kBootstrapTitle = "Vostrel · Setup";
inline constexpr double kBootstrapWidth = 850;
inline constexpr double kBootstrapHeight = 680;
inline constexpr std::string_view kSetupTrayId = "setup-tray";
inline constexpr std::string_view kSetupTrayTooltip = "Vostrel - Setup";
inline constexpr std::string_view kTrayItemShow = "show";
inline constexpr std::string_view kTrayItemShowText = "Show Vostrel Setup";
inline constexpr std::string_view kTrayItemQuit = "quit";
inline constexpr std::string_view kTrayItemQuitText = "Quit Vostrel";

inline constexpr std::string_view kMsgContextThread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kMsgContextPanicked =
    "the generated application context panicked during creation";
inline constexpr std::string_view kMsgBuildFailed = "failed to build Vostrel bootstrap";

// True only for "/bootstrap.html" of the own origin (either form), without query or fragment.
bool allow_bootstrap_navigation(std::string_view url);
void show_bootstrap_window(const platform::app::App& app);
void on_setup_tray_menu_event(platform::app::App& app, const std::string& item_id);
void on_second_start_bootstrap(platform::app::App& app, const std::vector<std::string>& argv, const std::string& cwd);
void on_bootstrap_run_event(platform::app::App& app, platform::app::RunEvent& event);
std::expected<void, std::string> setup_bootstrap_app(platform::app::App& app);

// An RGBA image as PNG bytes; none when the image does not fit its size.
std::optional<std::string> encode_rgba_png(const context::RgbaImage& image);

// The shell core's window services. The shell library sits above this one, so the start file of
// the shell hands them in; an empty hook falls back to the framework's plain operation.
struct BootstrapShellHooks {
  // Registers the "page-record" plugin (and its page-load handler) on the builder.
  std::function<void(platform::app::AppBuilder&)> register_page_record{};
  // Builds the window, noting the build and showing it once when its page has loaded or 4 s later.
  std::function<std::expected<platform::app::Window, std::string>(const platform::app::App&,
                                                                  platform::app::WindowConfig)>
      build_window_timed{};
  // Deletes the old web-view stores; the outcome is not looked at.
  std::function<void(const common::Path& app_data, const std::optional<common::Path>& profile)> cleanup_webview_stores{};
  // Hides the window and drops its pending first show from the window registry.
  std::function<void(const platform::app::App&, const std::string& label)> forget_and_hide{};
};

struct BootstrapAppOptions {
  std::shared_ptr<platform::app::Backend> backend;
  BootstrapServices services;
  BootstrapShellHooks shell{};
  context::AssetStore store{};  // the embedded pages when empty
  platform::app::SingleInstanceOptions instance{};
  std::function<void(int)> exit_process{};      // for a start that hands over; empty: end the process
  platform::app::RestartExec restart_exec{};    // empty: the framework's exec
};

// Steps 1 to 6 of the start: builder, plugins, commands, the context built on its own 8 MiB
// thread, the application. Panics as the start does; a panicking context ends the process (101).
platform::app::App build_bootstrap_app(BootstrapAppOptions options);

// Builds and runs the application until it ends the process.
[[noreturn]] void run_bootstrap_app(BootstrapAppOptions options);

}  // namespace vostrel::provisioning
