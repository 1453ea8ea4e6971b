// The bootstrap application on the headless backend, driven as its page would drive it: IPC calls
// from the window `bootstrap` at its own-origin address, events read back from the scripts the
// framework handed to the window. The app-data folder is a temporary one and the catalog a test
// catalog; nothing uses the user's real folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/bootstrap_app.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "platform/app/headless.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::bootstrap::bootfx {

namespace app = platform::app;
using common::Json;
using namespace provisioning;
using common::Path;
using namespace std::chrono_literals;

struct Reply {
  bool ok = false;
  Json value;         // the answer when ok
  std::string error;  // the rejection text otherwise
};

struct SetupApp {
  test::TempDir dir{"vostrel-bootstrap"};
  Path app_data = dir / "app";
  Path profile = dir / "profile";
  common::FakeClock clock;
  std::shared_ptr<app::HeadlessBackend> backend = std::make_shared<app::HeadlessBackend>();
  std::optional<app::App> application;
  std::vector<std::vector<std::string>> restarts;
  std::vector<int> handover_exits;

  // A closure posted and never run would keep the application alive through its backend's queue:
  // stop taking posts, then run what is left.
  ~SetupApp() {
    if (!application) return;
    backend->pump();
    backend->quit(0);
    backend->pump();
  }

  // Fills the services with the temporary folder and the fake clock; `adjust` changes more.
  void start(std::function<void(BootstrapServices&)> adjust = {},
             std::function<void(BootstrapAppOptions&)> adjust_options = {}) {
    BootstrapServices services;
    services.app_data = [folder = app_data] { return std::optional<Path>(folder); };
    services.profile_dir = [folder = profile] { return std::optional<Path>(folder); };
    services.catalog_text = R"({"artifacts":[]})";
    services.make_download_client = [] { return build_download_client(); };
    services.health_check = [](const Path&, const Path&) -> common::IoResult<void> { return {}; };
    services.clock = &clock;
    if (adjust) adjust(services);
    BootstrapAppOptions options;
    options.backend = backend;
    options.services = std::move(services);
    // The first-show fallbacks sleep on this clock until the application that owns them joins them;
    // one clock for the process, so the order in which a fixture lets its members go never matters.
    static common::FakeClock* const window_clock = new common::FakeClock();
    options.window_clock = window_clock;
    options.instance.dir = dir / "instance";
    options.instance.identifier = "com.vostrox.shell.test";
    std::filesystem::create_directories(options.instance.dir);
    options.exit_process = [this](int code) { handover_exits.push_back(code); };
    options.restart_exec = [this](const std::vector<std::string>& argv) { restarts.push_back(argv); };
    if (adjust_options) adjust_options(options);
    application = build_bootstrap_app(std::move(options));
    application->start(on_bootstrap_run_event);
    backend->pump();
  }

  // Runs the loop's posted work while waiting for the future.
  template <class T>
  std::optional<T> await(std::future<T>& future, std::chrono::seconds limit = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(2ms) != std::future_status::ready) {
      backend->pump();
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
    backend->pump();
    return future.get();
  }

  Reply call(const std::string& command, Json args = Json::object()) {
    auto future = backend->invoke(std::string(kBootstrapLabel), command, std::move(args));
    auto text = await(future);
    EXPECT_TRUE(text.has_value()) << command << " did not answer";
    Reply reply;
    if (!text || text->empty()) {
      reply.error = "<no answer>";
      return reply;
    }
    Json parsed = Json::parse(*text);
    reply.ok = parsed.value("ok", false);
    if (reply.ok) {
      reply.value = parsed["value"];
    } else {
      reply.error = parsed["error"].get<std::string>();
    }
    return reply;
  }

  // Listens to the two download events under handler ids 71 (progress) and 72 (waiting).
  void listen_to_download_events() {
    for (auto [event, handler] : {std::pair{kEventComponentProgress, 71}, std::pair{kEventComponentWaiting, 72}}) {
      Reply r = call("plugin:event|listen", Json{{"event", std::string(event)}, {"handler", handler}});
      ASSERT_TRUE(r.ok) << r.error;
    }
  }

  // The events the window received, in order: (event name, payload).
  std::vector<std::pair<std::string, Json>> events() const {
    std::vector<std::pair<std::string, Json>> out;
    auto window = backend->window(std::string(kBootstrapLabel));
    if (!window) return out;
    const std::string marker = "dispatch(";
    for (const auto& script : window->evaluated_scripts) {
      auto at = script.rfind(marker);
      if (at == std::string::npos) continue;
      auto comma = script.find(',', at);
      const int handler = std::stoi(script.substr(at + marker.size(), comma - at - marker.size()));
      const std::string body = script.substr(comma + 1, script.size() - comma - 1 - 2);  // without ");"
      Json message = Json::parse(body);
      if (handler == 71 || handler == 72) out.emplace_back(message["event"].get<std::string>(), message["payload"]);
    }
    return out;
  }
};

}  // namespace vostrel::bootstrap::bootfx
