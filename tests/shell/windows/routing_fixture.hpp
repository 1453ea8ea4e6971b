// A shell application on the headless backend for the routing and run-event tests: the three
// windows of a start with their first pages loaded, the interface health and the last gate answer
// set by the test, and a fake clock for the age of that answer. A quick unlock that routing starts
// is counted, not run.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/clock.hpp"
#include "platform/app/headless.hpp"
#include "shell/run_events.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/tray/shell_tray.hpp"
#include "shell/update/shell_road.hpp"
#include "shell/watch/quick_unlock.hpp"
#include "shell/watch/ui_service_health.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/shell_windows.hpp"
#include "shell/windows/window_routing.hpp"
#include "support/consent_double.hpp"
#include "support/lasting_clock.hpp"
#include "support/temp_dir.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell::test {

struct RoutedShell {
  // Stepped by the test alone: a window's 4 s show fallback fires only when a test moves the clock
  // past it, never behind its back.
  common::FakeClock& clock = vostrel::test::lasting_fake_clock(std::chrono::system_clock::now(), false);
  std::shared_ptr<platform::app::HeadlessBackend> backend = std::make_shared<platform::app::HeadlessBackend>();
  std::optional<platform::app::App> app;
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  vostrel::test::TempDir folder{"vostrel-routing"};
  bool tray_built = false;
  std::shared_ptr<int> quick_unlock_starts = std::make_shared<int>(0);
  // The shell's context over the state, with a quick unlock that only counts its starts.
  std::shared_ptr<ShellContext> context =
      make_shell_context(
          state,
          ShellContextOptions{
              .quick_unlock =
                  QuickUnlockEnv{
                      .consent = std::make_shared<vostrel::test::ConsentDouble>(
                          platform::ConsentAvailability::available, vostrel::test::ConsentDouble::Prompt::verified),
                      .clock = &clock,
                      .start_thread =
                          [starts = quick_unlock_starts](std::function<void(std::stop_token)>) {
                            ++*starts;
                            return true;
                          },
                  },
          })
          .value();

  // `plugins` adds what a test's application needs besides the page record (none by default).
  explicit RoutedShell(const std::function<void(platform::app::AppBuilder&)>& plugins = {}) {
    platform::app::AppBuilder builder;
    window_core::page_record_plugin(builder, clock);
    if (plugins) plugins(builder);
    auto built = builder.build(backend);
    if (!built) throw std::runtime_error(built.error());
    app = *built;
    app->start([context = context](platform::app::App& application, platform::app::RunEvent& event) {
      on_shell_run_event(*context, application, event);
    });
    create_shell_windows(*context, *app, WindowPlan{"", "", true});
    backend->load_page("main", platform::app::own_page_url("loading.html"));
    backend->load_page("wizard", platform::app::own_page_url("wizard.html"));
  }

  // What the status watch last read of the interfaces: exactly these ports are healthy.
  void set_healthy(const std::set<std::uint16_t>& ports) {
    UiServiceHealth& health = context->ui_health;
    health.assistant_ui = ports.contains(kAssistantUiPort);
    health.control_center = ports.contains(kControlCenterPort);
    health.accounts_ui = ports.contains(kAccountsUiPort);
  }

  // The user chooses an item of the shell's tray (built on first use).
  void click_tray(const std::string& item) {
    if (!tray_built) {
      std::filesystem::create_directories(folder / "data");
      const sidecar::ShellPaths paths{folder / "runtime", folder / "data"};
      if (state->sidecar.paths.data_dir.empty()) state->sidecar.paths = paths;
      if (!state->update_road) (void)shell_update_road(*app, state).value();
      auto tray = build_shell_tray(*app, context);
      if (!tray) throw std::runtime_error(tray.error());
      tray_built = true;
    }
    backend->click_tray_item("tray", item);
    backend->pump();
  }

  // The port watch's record of a trusted gate answer, now.
  void answer(GatePhase phase) {
    std::scoped_lock lock(state->last_phase_mutex, state->last_gate_answer_at_mutex);
    state->last_phase = std::move(phase);
    state->last_gate_answer_at = clock.monotonic_now();
  }
  GatePhase stored_phase() {
    std::lock_guard lock(state->last_phase_mutex);
    return state->last_phase;
  }

  platform::app::HeadlessWindow window(const std::string& label) const {
    auto w = backend->window(label);
    if (!w) throw std::runtime_error("no window " + label);
    return *w;
  }
  bool exists(const std::string& label) const {
    auto w = backend->window(label);
    return w && !w->destroyed;
  }
  // How often the window was brought forward (each time ends with a focus).
  long forward_count(const std::string& label) const {
    auto w = backend->window(label);
    if (!w) return 0;
    return std::count(w->operations.begin(), w->operations.end(), "focus");
  }
};

}  // namespace vostrel::shell::test
