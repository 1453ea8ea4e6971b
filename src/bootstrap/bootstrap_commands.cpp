#include "bootstrap/bootstrap_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/app_data_files.hpp"
#include "common/json.hpp"
#include "common/panic.hpp"
#include "platform/paths.hpp"
#include "provisioning/memory_prefs.hpp"
#include "provisioning/staged.hpp"
#include "provisioning/start_decision.hpp"
#include "sidecar/runtime_command.hpp"

namespace vostrel::bootstrap {

namespace {

namespace app = platform::app;
// The commands are the page's way into provisioning: its names read unqualified here.
using namespace provisioning;
using common::IoErrorKind;
using common::Json;
using common::Path;

using Answer = std::expected<Json, std::string>;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

void worker_loop(const std::shared_ptr<BlockingPool::Shared>& shared, std::stop_token stop) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->wake.wait(lock, stop, [&] { return shared->stopping || !shared->jobs.empty(); });
    --shared->idle;
    if (stop.stop_requested() || shared->jobs.empty()) break;  // asked to stop, or stopping and nothing left
    auto job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The job answers for itself; a worker outlives any job that breaks.
    }
    job = nullptr;  // what the job captured goes before the worker waits again
    lock.lock();
  }
  --shared->threads;
  // Jobs not begun go now, outside the lock: each answers that it ended without an answer.
  std::deque<std::function<void()>> dropped;
  if (stop.stop_requested()) dropped.swap(shared->jobs);
  lock.unlock();
  dropped.clear();
}

common::Clock& clock_of(const BootstrapServices& services) {
  return services.clock ? *services.clock : common::system_clock();
}

// Runs `body` on the pool and answers its result once. A body that panics or throws answers
// `unavailable`, as does a body the pool cannot take.
void answer_from_pool(BlockingPool& pool, app::Responder responder, std::string_view unavailable,
                      std::function<Answer()> body) {
  auto job = [responder, unavailable, body = std::move(body)] {
    Answer answer = fail(unavailable);
    try {
      answer = body();
    } catch (...) {
      // A panic has already been reported by the panic hook; anything else is contained the same way.
      answer = fail(unavailable);
    }
    if (answer) {
      responder.resolve(std::move(*answer));
    } else {
      responder.reject(std::move(answer.error()));
    }
  };
  if (!pool.submit(std::move(job))) responder.reject(std::string(unavailable));
}

Answer component_catalog_body(const BootstrapServices& services, const Path& app_data) {
  auto catalog = services.read_catalog(services.catalog_text);
  if (!catalog) return fail(kErrCatalogInvalid);
  return component_status_json(*catalog, kBootstrapTarget, app_data / common::kDownloadsFolder);
}

Answer repair_downloads_body(const BootstrapServices& services, const Path& app_data) {
  auto catalog = services.read_catalog(services.catalog_text);
  if (!catalog) return fail(kErrCatalogInvalid);
  auto removed = repair_staged_downloads(*catalog, kBootstrapTarget, app_data / common::kDownloadsFolder);
  if (!removed) return fail(kErrRepairRefused);
  return Json{{"removed", *removed}, {"runtimeActive", false}};
}

Answer install_runtime_body(const BootstrapServices& services, const Path& app_data) {
  auto catalog = services.read_catalog(services.catalog_text);
  if (!catalog) return fail(kErrCatalogInvalid);
  // Activation holds the activation lock for its whole run: a second install while one runs fails
  // at once on that lock and is refused, so two never extract side by side.
  auto active =
      activate_runtime(*catalog, kBootstrapTarget, app_data, app_data, services.health_check, clock_of(services));
  if (!active) return fail(active.error().kind == IoErrorKind::StorageFull ? kErrDiskFull : kErrInstallRefused);
  return Json{{"runtimeActive", true}};
}

// The checks that run before the download itself; their failures write nothing to the log.
std::expected<std::pair<TrustedCatalog, Path>, std::string> download_preconditions(const BootstrapServices& services,
                                                                                   const std::string& id) {
  auto catalog = services.read_catalog(services.catalog_text);
  if (!catalog) return fail(kErrCatalogInvalid);
  if (!find_artifact(*catalog, id, kBootstrapTarget)) return fail(kErrNoApprovedComponent);
  auto app_data = services.app_data();
  if (!app_data) return fail(kErrCannotAccessPrivateData);
  if (common::is_link(*app_data) || common::is_link(*app_data / common::kDownloadsFolder))
    return fail(kErrUnsafeDownloadDir);
  std::error_code ec;
  auto followed = std::filesystem::status(*app_data, ec);
  if (!ec && std::filesystem::exists(followed) && !std::filesystem::is_directory(followed))
    return fail(kErrInvalidAppDataDir);
  ec.clear();
  std::filesystem::create_directories(*app_data, ec);
  if (ec) return fail(kErrPrepareAppData);
  return std::pair{std::move(*catalog), *app_data};
}

Answer download_component_body(const app::App& application, const BootstrapServices& services, const std::string& id) {
  auto ready = download_preconditions(services, id);
  if (!ready) return std::unexpected(ready.error());
  const auto& [catalog, app_data] = *ready;
  auto client = services.make_download_client();
  if (!client || !*client) return fail(kErrSecureNetwork);
  // Emitting goes through the framework, which posts to the loop: the events keep their order.
  EventEmitter events = [application](std::string_view event, const Json& payload) {
    application.emit(std::string(event), payload);
  };
  // The page asks for the user's consent before it offers the download.
  auto staged = download_prerequisite(catalog, id, kBootstrapTarget, app_data / common::kDownloadsFolder, true,
                                      **client, events, id, clock_of(services));
  if (!staged) {
    append_setup_download_log(app_data, id, staged.error().message);
    return fail(staged.error().kind == IoErrorKind::StorageFull ? kErrDiskFull : kErrDownloadFailed);
  }
  auto meta = common::symlink_metadata(*staged);
  if (!meta || !S_ISREG(meta->st_mode)) return fail(kErrDidNotStage);
  return Json(std::string(kAnswerDownloadComplete));
}

Answer restart_check_body(const BootstrapServices& services) {
  StartEnvironment env{
      .app_data_dir = services.app_data(), .catalog_text = services.catalog_text, .clock = &clock_of(services)};
  if (!verified_active_runtime(env, false)) return fail(kErrNoVerifiedRuntime);
  auto app_data = services.app_data();
  if (!app_data) return fail(kErrPrivateDataUnavailable);
  if (!clear_runtime_check_marker(*app_data)) return fail(kErrMarkerNotCleared);
  return Json(nullptr);
}

}  // namespace

BootstrapServices system_bootstrap_services() {
  BootstrapServices services;
  services.app_data = [] { return platform::app_data_dir(); };
  services.profile_dir = [] { return platform::profile_dir(); };
  services.catalog_text = std::string(builtin_catalog_text());
  services.make_download_client = [] { return build_download_client(); };
  services.health_check = [](const Path& runtime, const Path& data) {
    return sidecar::runtime_health_check(runtime, data);
  };
  return services;
}

BlockingPool::BlockingPool(std::size_t max_threads, StartPoolThread start)
    : shared_(std::make_shared<Shared>()), max_threads_(max_threads == 0 ? 1 : max_threads), start_(std::move(start)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  own_.stop_and_join();
}

void BlockingPool::start_threads_with(StartPoolThread start) {
  std::lock_guard lock(shared_->mutex);
  start_ = std::move(start);
}

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) return false;
  shared_->jobs.push_back(std::move(job));
  if (shared_->idle < shared_->jobs.size() && shared_->threads < max_threads_) {
    ++shared_->threads;
    const StartPoolThread start = start_;
    lock.unlock();
    auto body = [shared = shared_](std::stop_token stop) { worker_loop(shared, stop); };
    auto started = start ? start("setup worker", std::move(body)) : own_.start("setup worker", std::move(body));
    if (!started) {
      lock.lock();
      --shared_->threads;
      // Without any worker the job would wait for ever: take it back.
      if (shared_->threads == 0) {
        shared_->jobs.pop_back();
        return false;
      }
      return true;
    }
    return true;
  }
  lock.unlock();
  shared_->wake.notify_one();
  return true;
}

StartPoolThread application_thread_starter(const app::App& application) {
  return [weak = app::WeakApp(application)](
             std::string name, std::function<void(std::stop_token)> body) -> std::expected<void, std::string> {
    auto held = weak.lock();
    if (!held) return std::unexpected(std::string("the application has ended"));
    return held->start_thread(std::move(name), std::move(body));
  };
}

std::shared_ptr<BootstrapState> make_bootstrap_state(BootstrapServices services, std::string tray_icon_png) {
  auto pool = std::make_shared<BlockingPool>(services.worker_threads);
  auto quick_pool = std::make_shared<BlockingPool>(services.quick_worker_threads);
  return std::make_shared<BootstrapState>(BootstrapState{.services = std::move(services),
                                                         .pool = std::move(pool),
                                                         .quick_pool = std::move(quick_pool),
                                                         .tray_icon_png = std::move(tray_icon_png)});
}

void append_setup_download_log(const Path& app_data, std::string_view id, std::string_view message) {
  const Path log = app_data / common::kSetupDownloadLog;
  // Never through a link, and never waiting on a FIFO put in its place.
  common::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string line(id);
  line += ": ";
  line += message;
  line += '\n';
  (void)common::write_all_fd(fd.get(), line);
}

bool dispatch_bootstrap_command(const std::shared_ptr<BootstrapState>& state, app::App& application,
                                app::Invoke& invoke) {
  const std::string& name = invoke.command;
  const bool known = name == kCmdComponentCatalog || name == kCmdDownloadComponent || name == kCmdRepairDownloads ||
                     name == kCmdInstallRuntime || name == kCmdRestartIntoRuntime || name == kCmdMemorySetupStatus ||
                     name == kCmdMemorySetupSave;
  if (!known) return false;
  const BootstrapServices& services = state->services;
  app::Responder responder = invoke.responder;

  if (name == kCmdComponentCatalog || name == kCmdRepairDownloads || name == kCmdInstallRuntime) {
    auto app_data = services.app_data();
    if (!app_data) {
      responder.reject(std::string(kErrPrivateDataUnavailable));
      return true;
    }
    if (name == kCmdComponentCatalog) {
      answer_from_pool(*state->quick_pool, responder, kErrVerificationUnavailable,
                       [state, folder = *app_data] { return component_catalog_body(state->services, folder); });
    } else if (name == kCmdRepairDownloads) {
      answer_from_pool(*state->pool, responder, kErrRepairUnavailable,
                       [state, folder = *app_data] { return repair_downloads_body(state->services, folder); });
    } else {
      answer_from_pool(*state->pool, responder, kErrInstallerUnavailable,
                       [state, folder = *app_data] { return install_runtime_body(state->services, folder); });
    }
    return true;
  }

  if (name == kCmdDownloadComponent) {
    const Json& args = invoke.args;
    if (!args.is_object() || !args.contains("id") || !args["id"].is_string()) {
      responder.reject(app::invalid_argument_text(invoke.full_command, "id"));
      return true;
    }
    // The checks before the download run on the pool too: a broken catalog or a slow file system
    // must not hold the event loop either.
    answer_from_pool(*state->pool, responder, kErrWorkerUnavailable,
                     [state, application, id = args["id"].get<std::string>()] {
                       return download_component_body(application, state->services, id);
                     });
    return true;
  }

  if (name == kCmdRestartIntoRuntime) {
    answer_from_pool(*state->pool, responder, kErrCheckUnavailable, [state, application]() -> Answer {
      auto checked = restart_check_body(state->services);
      if (!checked) return checked;
      if (!application.post_to_app([](app::App& target) { target.restart(); })) return fail(kErrCouldNotRestart);
      return Json(nullptr);
    });
    return true;
  }

  // The memory commands: small file work, kept off the event loop as well, on the quick workers.
  // A body that breaks leaves the call to the framework's own "no answer" text.
  if (name == kCmdMemorySetupStatus) {
    state->quick_pool->submit([state, responder] {
      auto answer = read_memory_setup_status(state->services.app_data(), clock_of(state->services));
      if (answer) responder.resolve(std::move(*answer));
      else responder.reject(std::move(answer.error()));
    });
    return true;
  }

  const Json& args = invoke.args;
  if (!args.is_object() || !args.contains("preferences")) {
    responder.reject(app::invalid_argument_text(invoke.full_command, "preferences"));
    return true;
  }
  auto prefs = memory_preferences_from_json(args["preferences"]);
  if (!prefs) {
    responder.reject(app::invalid_argument_text(invoke.full_command, "preferences") + ": " + prefs.error());
    return true;
  }
  state->quick_pool->submit([state, responder, record = *prefs] {
    auto answer = save_memory_setup(state->services.app_data(), record, clock_of(state->services));
    if (answer) responder.resolve(std::move(*answer));
    else responder.reject(std::move(answer.error()));
  });
  return true;
}

}  // namespace vostrel::bootstrap
