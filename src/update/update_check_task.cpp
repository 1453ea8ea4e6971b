/*
 * Carries one update check from the request to the final text on the item. update_check_task moves
 * the work to a detached thread, where run_tray_update_check passes its gates, takes the running
 * mark, lets check_and_download_update do the network work and turns the outcome into a text.
 * Threads meet in one SelfUpdateState held by the application: an atomic admits a single check, a
 * mutex guards the start time, and `ready` keeps the verified package's record between checks. The
 * hooks have to be installed before the first check.
 */
#include "update/update_check_task.hpp"

#include <future>
#include <utility>

#include "common/thread.hpp"
#include "update/settings_vetting.hpp"
#include "update/updater/component.hpp"

namespace vostrel::update {
namespace {

class MenuItem final : public UpdateCheckItem {
 public:
  MenuItem(platform::app::App app, platform::app::MenuItemHandle item) : app_(std::move(app)), item_(std::move(item)) {}
  void set_text(const std::string& text) override {
    on_loop([item = item_, text] { (void)item.set_text(text); });
  }
  void set_enabled(bool enabled) override {
    on_loop([item = item_, enabled] { (void)item.set_enabled(enabled); });
  }

 private:
  void on_loop(std::function<void()> change) {
    // On the loop thread the change runs directly: posting it and then waiting would block the
    // very loop that has to run it.
    if (app_.on_main_thread()) {
      change();
      return;
    }
    // A promise can only be moved, so it is shared to keep the posted callable copyable. It is
    // fulfilled after the change, which is what makes the wait below end with the new text or
    // state in place.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    bool posted = app_.post_to_main_thread([change = std::move(change), done] {
      change();
      done->set_value();
    });
    // A loop that has ended runs nothing; the change is dropped.
    if (posted) finished.wait();
  }
  platform::app::App app_;
  platform::app::MenuItemHandle item_;
};

// Clears the running mark however the check ends, a panic included; `release` clears it early.
struct RunningMark {
  SelfUpdateState& state;
  bool held = true;
  void release() {
    // The exchange lets end_check run once per mark. Without it the destructor, coming after an
    // early release, could clear the mark of a check that another thread has begun in between.
    if (std::exchange(held, false)) state.end_check();
  }
  ~RunningMark() { release(); }
};

}  // namespace

std::shared_ptr<UpdateCheckItem> menu_update_check_item(platform::app::App app, platform::app::MenuItemHandle item) {
  return std::make_shared<MenuItem>(std::move(app), std::move(item));
}

std::optional<common::WallTime> SelfUpdateState::last_update_check() const {
  std::lock_guard lock(last_check_mutex_);
  return last_check_;
}

void SelfUpdateState::note_check_started(common::WallTime at) {
  std::lock_guard lock(last_check_mutex_);
  last_check_ = at;
}

std::shared_ptr<SelfUpdateState> self_update_state(const platform::app::App& app) {
  if (auto state = app.try_state<SelfUpdateState>()) return state;
  // Two threads may both get here; the first value stored is the one every caller uses.
  (void)app.manage(std::make_shared<SelfUpdateState>());
  return app.try_state<SelfUpdateState>();
}

void install_update_check_hooks(const platform::app::App& app, UpdateCheckHooks hooks) {
  (void)app.manage(std::make_shared<UpdateCheckHooks>(std::move(hooks)));
}

std::optional<std::string> updater_config_from_app(const platform::app::App& app) {
  auto host = app.try_state<updater::UpdaterHost>();
  if (!host) return std::nullopt;
  return read_updater_config(host->settings_json, false);
}

std::pair<std::string, bool> update_check_item_text(const platform::app::App& app) {
  if (updater_config_from_app(app)) return {kCheckForUpdatesText, true};
  return {kUpdatesNotAvailableText, false};
}

std::optional<std::string> ready_update_version(const platform::app::App& app) {
  return self_update_state(app)->ready.version();
}

void run_tray_update_check(const platform::app::App& app, const common::Path& /*product_root*/,
                           const common::Path& app_data, UpdateCheckItem& item) {
  auto hooks = app.try_state<UpdateCheckHooks>();
  if (!hooks || !hooks->sidecar_first_start_done || !hooks->sidecar_first_start_done()) return;
  if (!updater_config_from_app(app)) {
    item.set_text(kUpdatesNotAvailableText);
    item.set_enabled(false);
    return;
  }
  auto state = self_update_state(app);
  // A caller that loses here leaves the item alone, since the running check will write its own
  // result.
  if (!state->try_begin_check()) return;
  RunningMark mark{*state};
  common::Clock& clock = hooks->clock ? *hooks->clock : common::system_clock();
  state->note_check_started(clock.wall_now());
  item.set_text(kCheckingForUpdatesText);

  // This stands when there is no host or no updater, so both cases end with the failed text.
  CheckOutcome outcome = updater::make_error(updater::UpdaterErrorKind::NoEndpoints);
  auto host = app.try_state<updater::UpdaterHost>();
  std::optional<updater::Updater> updater = host ? updater::shell_updater(*host) : std::nullopt;
  if (updater) {
    CheckEnvironment env{hooks->network, &state->ready, hooks->service_holds_update, hooks->package_cap};
    // The download's time limits then run on the same clock that gave the start time.
    env.network.clock = &clock;
    outcome = check_and_download_update(*updater, app_data, env);
  }
  // The error of a failed check is neither shown nor logged.
  if (std::holds_alternative<updater::UpdaterError>(outcome)) {
    item.set_text(kUpdateCheckFailedText);
  } else if (std::holds_alternative<NoUpdate>(outcome)) {
    // Finding nothing new does not empty `ready`: a package stored by an earlier check still
    // waits, and the item goes on saying so.
    item.set_text(state->ready.version() ? kUpdateReadyText : kNoUpdateAvailableText);
  } else {
    state->ready.store(std::move(std::get<ReadyUpdateRecord>(outcome)));
    item.set_text(kUpdateReadyText);
  }
  // The check is over before the item can be clicked again, so that click starts a new one.
  mark.release();
  item.set_enabled(true);
}

void update_check_task(platform::app::App app, common::Path product_root, common::Path app_data,
                       std::shared_ptr<UpdateCheckItem> item) {
  // The closure owns the application handle, both paths and a share of the item, so the detached
  // thread needs nothing from its caller's stack.
  common::spawn_detached("update-check", [app = std::move(app), product_root = std::move(product_root),
                                          app_data = std::move(app_data), item = std::move(item)] {
    run_tray_update_check(app, product_root, app_data, *item);
  });
}

}  // namespace vostrel::update
