/*
 * Builds the tray with its menu and carries out what a click on an item asks for. The first texts
 * come from the wake-word file, the update road and the shared tooltip record, so the context
 * needs its update road before the tray is built. Once the tray exists, its item handles are
 * collected and put into a slot that the click handler reads. Each click is then matched by item
 * id and opens a window, quits, switches the wake word or asks for an update check.
 */
#include "shell/tray/shell_tray.hpp"

#include <utility>

#include "common/app_data_files.hpp"
#include "shell/run_events.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/mic_indicator.hpp"
#include "shell/tray/wake_word.hpp"
#include "shell/windows/window_routing.hpp"
#include "sidecar/setup_service_state.hpp"
#include "sidecar/sidecar_life.hpp"
#include "update_app/menu_item.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {

namespace {

namespace app = platform::app;

// Copies both views into owned strings, so the spec does not depend on the lifetime of the texts
// it was made from.
app::MenuItemSpec item(std::string_view id, std::string_view text, bool enabled) {
  return app::MenuItemSpec{.id = std::string(id), .text = std::string(text), .enabled = enabled};
}

void toggle_wake_word(const TrayHandlerState& state) {
  // The file decides, not the item's text: each click reads it again and writes the opposite. If
  // it reads as enabled, false is written and the label for false is shown.
  const bool enabled = !read_wake_word_enabled(state.voice_enabled_file);
  // The write comes before the label is chosen, so a failed write shows kWakeWordUnavailable and
  // not a setting that was never stored.
  const std::string_view text = write_wake_word_enabled(state.voice_enabled_file, enabled)
                                    ? wake_word_label(enabled, {}, false)
                                    : kWakeWordUnavailable;
  (void)state.wake_toggle.set_text(std::string(text));
}

void request_update_check(ShellContext& context, app::App& application, const TrayHandlerState& state) {
  // What the setup service's verified answers said.
  const sidecar::SetupServiceStatus& status = context.state->sidecar.setup_status;
  // Loaded once, so the account test and the locked text below judge the same value even if it
  // changes in between.
  const sidecar::LockCode lock = status.lock_code.load();
  const bool status_ok = status.status_ok.load() != 0;
  const bool account_up = lock == sidecar::kLockBackground || lock == sidecar::kLockOpen;
  // Both conditions are needed: with kLockOpen but a status of 0, the request is kept and the
  // item's text stays as it was.
  if (!account_up || !status_ok) {
    // No check may run yet: it is kept, and the port watch starts it once the service has said that
    // the account is open and the runtime well. A locked account (or setup under way) is told what
    // to do; before the service has said anything, nothing untrue is shown.
    state.update_road->ask_for_check();
    if (lock == sidecar::kLockLocked) (void)state.update_check.set_text(std::string(kOpenToCheckForUpdatesText));
    // Comes after ask_for_check, so that the woken port watch can find the request already kept.
    context.port_watch_wake.unpark();
    return;
  }
  state.update_road->start_check(update_app::menu_update_check_item(application, state.update_check));
}

}  // namespace

// The update item's text and enabled flag arrive as a pair, so the menu starts with what the
// update road reports. The ids that build_shell_tray looks up must stay in this list, or the build
// fails.
std::vector<app::MenuItemSpec> shell_tray_menu(std::string_view wake_word_text,
                                               std::pair<std::string, bool> update_check) {
  return {
      item(kItemStatus, kStartingText, false),
      item(kItemWakeToggle, wake_word_text, true),
      item(kItemMicIndicator, kMicrophoneOffText, false),
      app::MenuItemSpec::make_separator(),
      item(kItemUpdateStatus, kUpdateStatusUnavailableText, false),
      item(kItemUpdateCheck, update_check.first, update_check.second),
      item(kItemOpen, kOpenText, true),
      item(kItemDashboard, kDashboardText, true),
      item(kItemWizard, kWizardText, true),
      app::MenuItemSpec::make_separator(),
      item(kItemQuit, kQuitText, true),
  };
}

std::expected<ShellTray, std::string> build_shell_tray(app::App& application,
                                                       const std::shared_ptr<ShellContext>& context) {
  std::shared_ptr<update::UpdateRoad> update_road = context->state->update_road;
  if (!update_road) return std::unexpected(std::string("the tray has no update road"));
  const sidecar::ShellPaths paths = context->state->sidecar.paths;
  const common::Path voice_enabled = paths.data_dir / common::kVoiceEnabledFile;
  const std::string_view wake_text = wake_word_label(read_wake_word_enabled(voice_enabled), {}, false);
  auto menu = shell_tray_menu(wake_text, update_road->check_item_text());

  std::shared_ptr<TrayTooltipState> tooltip = context->tooltip;
  std::string first_tooltip;
  {
    // Both fields are read under one lock, so the first tooltip cannot pair an old status with a
    // newer microphone state. The lock is released before the tray is created.
    std::lock_guard lock(tooltip->mutex);
    first_tooltip = tray_tooltip_text(tooltip->status_text, tooltip->microphone_on);
  }

  // The handler finds its state through a slot filled once the tray has handed out the items.
  auto handler_state = std::make_shared<std::optional<TrayHandlerState>>();
  app::TraySpec tray_desc{
      .id = std::string(kTrayId),
      .tooltip = first_tooltip,
      .icon_png = context->tray_icon_png,
      .menu = std::move(menu),
      .on_menu_event =
          [handler_state, context](app::App& app_handle, const std::string& item_id) {
            // A click that arrives before the slot is filled, or after a build that failed later
            // on, finds it empty and does nothing.
            if (*handler_state) on_tray_menu_event(*context, app_handle, **handler_state, item_id);
          },
  };
  auto tray = application.create_tray(std::move(tray_desc));
  if (!tray) return std::unexpected(tray.error());

  auto handle = [&tray](std::string_view id) -> std::expected<app::MenuItemHandle, std::string> {
    if (auto found = tray->item(std::string(id))) return *found;
    return std::unexpected("the tray has no item " + std::string(id));
  };
  const std::string_view ids[] = {kItemStatus,      kItemWakeToggle, kItemMicIndicator, kItemUpdateStatus,
                                  kItemUpdateCheck, kItemOpen,       kItemDashboard};
  // Every id is looked up once before the items are filled in, so a missing one returns an error
  // text here and the dereferences below use ids already found.
  for (auto id : ids)
    if (auto found = handle(id); !found) return std::unexpected(found.error());
  ShellTrayItems items{
      .status = *handle(kItemStatus),
      .wake_toggle = *handle(kItemWakeToggle),
      .mic_indicator = *handle(kItemMicIndicator),
      .update_status = *handle(kItemUpdateStatus),
      .update_check = *handle(kItemUpdateCheck),
      .open = *handle(kItemOpen),
      .dashboard = *handle(kItemDashboard),
  };
  *handler_state = TrayHandlerState{
      .paths = paths,
      .voice_enabled_file = voice_enabled,
      .update_check = items.update_check,
      .wake_toggle = items.wake_toggle,
      .update_road = std::move(update_road),
  };
  // The handler state holds its own copies of the two handles it needs, so the items can be moved
  // out. The tooltip is the context's own record, shared and not duplicated.
  return ShellTray{.items = std::move(items), .tooltip = std::move(tooltip)};
}

void on_tray_menu_event(ShellContext& context, app::App& application, const TrayHandlerState& state,
                        const std::string& item_id) {
  if (item_id == kItemOpen) {
    open_window_by_label(context, application, "main");
  } else if (item_id == kItemQuit) {
    // Must run before exit, while the application is still there for the preparation to use.
    prepare_quit(context, application);
    application.exit(0);
  } else if (item_id == kItemWizard) {
    show_window_user_request(context, application, "wizard");
  } else if (item_id == kItemDashboard) {
    open_window_by_label(context, application, "dashboard");
  } else if (item_id == kItemWakeToggle) {
    toggle_wake_word(state);
  } else if (item_id == kItemUpdateCheck) {
    request_update_check(context, application, state);
  }
  // Any other id (the three read-only lines, or no item at all): nothing.
}

}  // namespace vostrel::shell
