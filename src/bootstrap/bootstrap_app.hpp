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

#include "bootstrap/bootstrap_commands.hpp"
#include "common/clock.hpp"
#include "context/app_start.hpp"
#include "context/application_context.hpp"
#include "platform/app/app.hpp"
#include "platform/app/single_instance.hpp"

namespace vostrel::bootstrap {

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

inline constexpr std::string_view kMsgBuildFailed = "failed to build Vostrel bootstrap";

// The window `bootstrap`, built hidden and shown once when ready.
std::expected<platform::app::Window, std::string> build_bootstrap_window_timed(const platform::app::App& app,
                                                                               platform::app::WindowConfig config);

// True only for "/bootstrap.html" of the own origin (common::is_own_origin), without query or fragment.
bool allow_bootstrap_navigation(std::string_view url);
void show_bootstrap_window(const platform::app::App& app);
void on_setup_tray_menu_event(platform::app::App& app, const std::string& item_id);
void on_second_start_bootstrap(platform::app::App& app, const std::vector<std::string>& argv, const std::string& cwd);
void on_bootstrap_run_event(platform::app::App& app, platform::app::RunEvent& event);
// The setup step over the state the application build made: the tray, the old web-view stores, the window.
std::expected<void, std::string> setup_bootstrap_app(const BootstrapState& state, platform::app::App& app);

// An RGBA image as PNG bytes; none when the image does not fit its size.
std::optional<std::string> encode_rgba_png(const context::RgbaImage& image);

struct BootstrapAppOptions {
  std::shared_ptr<platform::app::Backend> backend;
  BootstrapServices services;
  context::AssetStore store{};            // the embedded pages when empty
  context::ContextBuild build_context{};  // run_bootstrap_context_build when empty
  platform::app::SingleInstanceOptions instance{};
  std::function<void(int)> exit_process{};  // for a start that hands over; empty: end the process
  // Ends the process when the context creation failed; empty: flush and _exit.
  std::function<void(int)> end_after_context_panic{};
  platform::app::RestartExec restart_exec{};  // empty: the framework's exec
  // Window timing (build times, the first-show fallback); null: the system clock. It must outlive
  // the application's threads.
  common::Clock* window_clock = nullptr;
};

// The start: builder, plugins, commands, then the start sequence of
// context/app_start.hpp (the context on its own 8 MiB thread; a failed context ends the process
// with 101). Panics as the start does.
platform::app::App build_bootstrap_app(BootstrapAppOptions options);

// Builds and runs the application until it ends the process.
[[noreturn]] void run_bootstrap_app(BootstrapAppOptions options);

// The program's bootstrap application: the desktop backend and the system's services.
[[noreturn]] void run_bootstrap_program();

}  // namespace vostrel::bootstrap
