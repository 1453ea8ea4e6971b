// The shell application's tray "tray": its menu of nine items and two separators (ids, first texts,
// enabled states, in the order shown), the item handles handed to the threads that change them,
// and the menu handler that acts on the chosen item's id.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "shell/tray/tray_tooltip.hpp"
#include "sidecar/runtime_paths.hpp"
#include "update/update_road.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kItemStatus = "status";
inline constexpr std::string_view kItemWakeToggle = "wake-toggle";
inline constexpr std::string_view kItemMicIndicator = "mic-indicator";
inline constexpr std::string_view kItemUpdateStatus = "update-status";
inline constexpr std::string_view kItemUpdateCheck = "update-check";
inline constexpr std::string_view kItemOpen = "open";
inline constexpr std::string_view kItemDashboard = "dashboard";
inline constexpr std::string_view kItemWizard = "wizard";
inline constexpr std::string_view kItemQuit = "quit";

inline constexpr std::string_view kUpdateStatusUnavailableText = "Update status unavailable";
inline constexpr std::string_view kOpenText = "Open Vostrel";
inline constexpr std::string_view kDashboardText = "Dashboard";
inline constexpr std::string_view kWizardText = "Setup wizard…";
inline constexpr std::string_view kQuitText = "Quit Vostrel";
inline constexpr std::string_view kOpenToCheckForUpdatesText = "Open Vostrel to check for updates";

struct ShellContext;

// The handles of the items other parts of the shell change after the build.
struct ShellTrayItems {
  platform::app::MenuItemHandle status;
  platform::app::MenuItemHandle wake_toggle;
  platform::app::MenuItemHandle mic_indicator;
  platform::app::MenuItemHandle update_status;
  platform::app::MenuItemHandle update_check;
  platform::app::MenuItemHandle open;
  platform::app::MenuItemHandle dashboard;
};

// What the build hands on: the item handles and the tooltip record.
struct ShellTray {
  ShellTrayItems items;
  std::shared_ptr<TrayTooltipState> tooltip;
};

// What the menu handler owns, filled once at the build.
struct TrayHandlerState {
  sidecar::ShellPaths paths;
  common::Path voice_enabled_file;
  platform::app::MenuItemHandle update_check;
  platform::app::MenuItemHandle wake_toggle;
  // The update road that the item `update-check` starts a check of.
  std::shared_ptr<update::UpdateRoad> update_road;
};

// The eleven menu entries in the order shown.
std::vector<platform::app::MenuItemSpec> shell_tray_menu(std::string_view wake_word_text,
                                                         std::pair<std::string, bool> update_check);

// On the event-loop thread, with the shell's context (its state's folders and update road, its
// tooltip record "Starting…" with the microphone off, the program's picture): the tray with the
// tooltip "Vostrel - Starting…", the menu and the handler, which holds the context. Fails with the
// framework's error, or at once without an update road.
std::expected<ShellTray, std::string> build_shell_tray(platform::app::App& app,
                                                       const std::shared_ptr<ShellContext>& context);

// The menu handler, by exact item id; on the event-loop thread.
void on_tray_menu_event(ShellContext& context, platform::app::App& app, const TrayHandlerState& state,
                        const std::string& item_id);

}  // namespace vostrel::shell
