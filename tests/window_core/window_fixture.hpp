// A shell application on the headless backend, its loop driven by the test thread, its window
// timing on a fake clock that moves only when the test says so, and the event log read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/event_log.hpp"
#include "common/io.hpp"
#include "platform/app/headless.hpp"
#include "support/event_log_lines.hpp"
#include "support/temp_dir.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::window_core::test {

using namespace std::chrono_literals;

// The event log path can be set once per process: one file for every test of the process, each
// fixture reading only what was written after it started.
inline const common::Path& event_log_file() {
  static vostrel::test::TempDir* dir = new vostrel::test::TempDir("shell-windows");
  static common::Path path = [] {
    common::Path p = dir->path() / "events.log";
    common::set_event_log_path(p);
    return p;
  }();
  return path;
}

struct WindowFixture {
  common::FakeClock clock{common::WallTime{} + std::chrono::seconds(1'700'000'000), /*auto_advance=*/false};
  std::shared_ptr<platform::app::HeadlessBackend> backend = std::make_shared<platform::app::HeadlessBackend>();
  std::optional<platform::app::App> app;
  std::uintmax_t log_start = 0;

  explicit WindowFixture(platform::app::RunEventHandler handler = {},
                         std::function<void(platform::app::AppBuilder&)> extra = {}) {
    log_start = vostrel::test::event_log_size(event_log_file());
    platform::app::AppBuilder builder;
    page_record_plugin(builder, clock);
    if (extra) extra(builder);
    auto built = builder.build(backend);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    app = *built;
    app->start(std::move(handler));
  }

  // The messages logged since the fixture started, without their time stamps.
  std::vector<std::string> log() const { return vostrel::test::event_log_lines(event_log_file(), log_start); }

  // Moves the clock once `sleepers` fallback threads sleep, then runs the tasks they post. With
  // `expect_tasks` the call waits (real time, bounded) until that many posted tasks have run.
  void advance(std::chrono::nanoseconds d, int sleepers = 0, std::size_t expect_tasks = 0) {
    if (sleepers > 0) clock.wait_for_sleepers(sleepers);
    clock.advance(d);
    std::size_t ran = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran < expect_tasks && std::chrono::steady_clock::now() < deadline) {
      ran += backend->pump();
      if (ran < expect_tasks) std::this_thread::sleep_for(1ms);
    }
    ran += backend->pump();
    EXPECT_EQ(ran, expect_tasks);
  }

  platform::app::HeadlessWindow window(const std::string& label) const {
    auto w = backend->window(label);
    EXPECT_TRUE(w.has_value()) << label;
    return w.value_or(platform::app::HeadlessWindow{});
  }
};

inline std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

}  // namespace vostrel::window_core::test
