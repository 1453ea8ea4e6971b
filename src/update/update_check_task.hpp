// The shell's update check as the tray and the port watch start it: one check at a time, the time
// the last one started, the texts of the tray item `update-check`, and the verified update kept
// in the application's `ReadyUpdate`. The tray and the shell hand in what the check needs through
// the item interface and the hooks below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "platform/app/app.hpp"
#include "update/check_download.hpp"
#include "update/ready_update.hpp"

namespace vostrel::update {

inline constexpr const char* kCheckForUpdatesText = "Check for updates…";
inline constexpr const char* kUpdatesNotAvailableText = "Updates not available in this version";
inline constexpr const char* kCheckingForUpdatesText = "Checking for updates…";
inline constexpr const char* kNoUpdateAvailableText = "No update available";
inline constexpr const char* kUpdateReadyText = "Update ready";
inline constexpr const char* kUpdateCheckFailedText = "Update check failed";

// The tray item the check writes its texts to. Each call returns once the change is made.
class UpdateCheckItem {
 public:
  virtual ~UpdateCheckItem() = default;
  virtual void set_text(const std::string& text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

// The tray's menu item: changes made off the loop thread are posted to it and waited for; errors
// are ignored.
std::shared_ptr<UpdateCheckItem> menu_update_check_item(platform::app::App app, platform::app::MenuItemHandle item);

// What the shell gives the check, stored in the application once its state exists
// (install_update_check_hooks). Without them a check does nothing.
struct UpdateCheckHooks {
  // The first start of the sidecar has been made in this process.
  std::function<bool()> sidecar_first_start_done;
  // The setup service reported the update offer or approved a version.
  ServiceHoldsUpdate service_holds_update;
  UpdateNetwork network;  // the program keeps the defaults; its clock is the one below
  std::uint64_t package_cap = kPackageSizeCap;
  common::Clock* clock = nullptr;  // none: the system clock
};

// The application's update state; made on first use.
class SelfUpdateState {
 public:
  ReadyUpdate ready;
  // Takes the running mark; false when a check already runs.
  bool try_begin_check() { return !check_running_.exchange(true); }
  void end_check() { check_running_.store(false); }
  bool check_running() const { return check_running_.load(); }
  std::optional<common::WallTime> last_update_check() const;
  void note_check_started(common::WallTime at);

 private:
  std::atomic<bool> check_running_{false};
  mutable std::mutex last_check_mutex_;
  std::optional<common::WallTime> last_check_;
};

std::shared_ptr<SelfUpdateState> self_update_state(const platform::app::App& app);
void install_update_check_hooks(const platform::app::App& app, UpdateCheckHooks hooks);

// The public key of the vetted updater settings, or none when updates are not available here.
std::optional<std::string> updater_config_from_app(const platform::app::App& app);
// ("Check for updates…", enabled) when the settings pass the vetting, else the not-available
// text, disabled.
std::pair<std::string, bool> update_check_item_text(const platform::app::App& app);
// The waiting update's version, for the port watch's report.
std::optional<std::string> ready_update_version(const platform::app::App& app);

// One check, run to its end on the calling thread (see the header comment). The product root is
// carried along unused.
void run_tray_update_check(const platform::app::App& app, const common::Path& product_root,
                           const common::Path& app_data, UpdateCheckItem& item);

// The tray's request: the check on a thread of its own, never waited for.
void update_check_task(platform::app::App app, common::Path product_root, common::Path app_data,
                       std::shared_ptr<UpdateCheckItem> item);

}  // namespace vostrel::update
