// The page protocol of the bootstrap application: seven commands that the setup page calls and
// the two download events it listens to. The event-loop thread only starts the work: every command
// runs on a small pool of worker threads, so hashing, downloading and extracting never hold the loop;
// the memory commands and the component list have workers of their own, so they answer at once
// whatever the downloads are doing.
// A worker body that panics or throws is contained and answered with the command's "…unavailable"
// sentence.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/worker_set.hpp"
#include "platform/app/app.hpp"
#include "platform/host_target.hpp"
#include "provisioning/catalog.hpp"
#include "provisioning/download.hpp"
#include "provisioning/runtime_activate.hpp"

namespace vostrel::bootstrap {

inline constexpr std::string_view kCmdComponentCatalog = "component_catalog";
inline constexpr std::string_view kCmdDownloadComponent = "download_component";
inline constexpr std::string_view kCmdRepairDownloads = "repair_downloads";
inline constexpr std::string_view kCmdInstallRuntime = "install_runtime";
inline constexpr std::string_view kCmdRestartIntoRuntime = "restart_into_runtime";
inline constexpr std::string_view kCmdMemorySetupStatus = "memory_setup_status";
inline constexpr std::string_view kCmdMemorySetupSave = "memory_setup_save";

inline constexpr std::string_view kBootstrapTarget = platform::kHostRuntimeTarget;

// Answers of the commands.
inline constexpr std::string_view kAnswerDownloadComplete = "Verified download complete.";
inline constexpr std::string_view kErrPrivateDataUnavailable = "Private app data unavailable";
inline constexpr std::string_view kErrCannotAccessPrivateData = "Cannot access private app data";
inline constexpr std::string_view kErrCatalogInvalid = "Trusted catalog invalid";
inline constexpr std::string_view kErrNoApprovedComponent = "No approved component for this platform";
inline constexpr std::string_view kErrUnsafeDownloadDir = "Unsafe component download directory";
inline constexpr std::string_view kErrInvalidAppDataDir = "Invalid app data directory";
inline constexpr std::string_view kErrPrepareAppData = "Unable to prepare private app data";
inline constexpr std::string_view kErrSecureNetwork = "Secure network unavailable";
inline constexpr std::string_view kErrDiskFull = "disk-full";
inline constexpr std::string_view kErrDownloadFailed = "Download failed verification; retry from setup";
inline constexpr std::string_view kErrDidNotStage = "Component did not stage";
inline constexpr std::string_view kErrRepairRefused = "Approved download repair refused";
inline constexpr std::string_view kErrInstallRefused = "Runtime installation refused";
inline constexpr std::string_view kErrNoVerifiedRuntime = "No verified runtime is active";
inline constexpr std::string_view kErrMarkerNotCleared =
    "Vostrel couldn't clear its note of a failed file check. Restart the computer, then open Vostrel.";
inline constexpr std::string_view kErrCouldNotRestart = "Vostrel couldn't restart. Quit Vostrel, then open it again.";
inline constexpr std::string_view kErrVerificationUnavailable = "Component verification unavailable";
inline constexpr std::string_view kErrWorkerUnavailable = "Component worker unavailable";
inline constexpr std::string_view kErrRepairUnavailable = "Download repair unavailable";
inline constexpr std::string_view kErrInstallerUnavailable = "Runtime installer unavailable";
inline constexpr std::string_view kErrCheckUnavailable = "Runtime check unavailable";

// What the commands work with. The program fills it from the system; tests give a test catalog,
// a temporary app-data folder, a client that trusts their own CA and a fake clock.
struct BootstrapServices {
  // The framework's path resolver of the app-data folder (the same folder as app_data_dir).
  std::function<std::optional<common::Path>()> app_data;
  // The profile folder whose old web-view stores the setup deletes; none: only the app-data one.
  std::function<std::optional<common::Path>()> profile_dir;
  std::string catalog_text;
  std::function<common::IoResult<provisioning::TrustedCatalog>(std::string_view text)> read_catalog =
      provisioning::read_trusted_catalog;
  std::function<common::IoResult<std::unique_ptr<provisioning::DownloadClient>>()> make_download_client;
  provisioning::RuntimeHealthCheck health_check;
  common::Clock* clock = nullptr;  // null: the system clock
  std::size_t worker_threads = 4;
  // Workers of their own for the quick commands (the memory commands and the component list), so
  // downloads waiting out their pauses on every download worker never hold an answer to those.
  std::size_t quick_worker_threads = 2;
};

// The built-in catalog, the real app-data folder, the system's trust store and the runtime's
// own health check.
BootstrapServices system_bootstrap_services();

// Starts one of a pool's threads; its body gets a stop token.
using StartPoolThread =
    std::function<std::expected<void, std::string>(std::string name, std::function<void(std::stop_token)> body)>;

// A few worker threads for blocking work, started when first needed and kept until they are asked
// to stop: through `start` (the application's own threads, so its exit stops them and the end of
// its loop joins them) or, without one, by the pool itself, whose end stops and joins them. A stop
// wakes an idle worker, which ends; a busy one ends after its job; jobs not begun are dropped (the
// page is answered that the command ended without an answer). Workers own the queue together
// with the pool, so the pool may go away while a job still runs.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads, StartPoolThread start = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // From now on its threads start through `start` (set once the application exists, before its
  // first job).
  void start_threads_with(StartPoolThread start);
  // False when no worker could take the job (the pool is stopping or no thread could start).
  bool submit(std::function<void()> job);

  struct Shared {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t max_threads_;
  StartPoolThread start_;
  common::WorkerSet own_;  // the threads, when no `start` was given
};

// Starts a pool's threads as the application's own (App::start_thread), holding it weakly.
StartPoolThread application_thread_starter(const platform::app::App& app);

// What the commands and the setup step share: made once by the application build and captured by
// the command handler and the setup hook (never looked up in the application).
struct BootstrapState {
  BootstrapServices services;
  std::shared_ptr<BlockingPool> pool;        // downloads, repair, install, the restart check
  std::shared_ptr<BlockingPool> quick_pool;  // the memory commands and the component list
  std::string tray_icon_png;                 // empty: the tray has no image of its own
};

// The state the commands and the setup need, with its two worker pools (no thread starts yet).
std::shared_ptr<BootstrapState> make_bootstrap_state(BootstrapServices services, std::string tray_icon_png = {});

// The application's command handler over `state`: false for a name that is none of the seven
// (matched exactly).
bool dispatch_bootstrap_command(const std::shared_ptr<BootstrapState>& state, platform::app::App& app,
                                platform::app::Invoke& invoke);

// Appends "<id>: <message>\n" to setup-download.log; failures are ignored.
void append_setup_download_log(const common::Path& app_data, std::string_view id, std::string_view message);

}  // namespace vostrel::bootstrap
