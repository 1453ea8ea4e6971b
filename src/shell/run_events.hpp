// The shell's run events and second start: close requests are refused and the window only hidden,
// the Exit event runs the quit sequence, a second start brings `main` forward through routing, and
// when the user has put every product window away the setup service hears of it through the
// hidden-window report: one report at a time, each with a bounded number of attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "platform/app/app.hpp"
#include "sidecar/signed_client.hpp"

namespace vostrel::shell {

inline constexpr std::string_view kWindowHiddenPath = "/api/window-hidden";
inline constexpr std::chrono::milliseconds kReportPause{2'000};
// Attempts of one report before it gives up (5 s each at most, the pause between).
inline constexpr std::uint32_t kReportAttempts = 5;

struct ShellContext;

// The hidden-window reports of one application (held by the shell's context), shared with the
// port watch: it keeps a local
// switch to "background" while a report is pending and when a report finished during its own
// request, so that a gate answer older than the report cannot undo the switch.
struct HiddenWindowReports {
  std::atomic<std::uint32_t> pending{0};  // reports started and not yet finished
  std::atomic<std::uint64_t> events{0};   // switches done -> "background", and finished reports
  // Where the reports go and how they wait; tests point them at their own service and clock.
  std::uint16_t port = sidecar::kSetupServicePort;
  common::Clock* clock = nullptr;  // null: the application's clock

  std::mutex mutex;
  std::condition_variable finished;
  bool in_flight = false;  // a report thread runs
  bool again = false;      // another report was asked for while it ran

  // Waits until no report runs (tests); false when the bound passed first.
  bool wait_until_idle(std::chrono::milliseconds bound);
};

// The run-event handler and the second-start callback of the shell application.
void on_shell_run_event(ShellContext& context, platform::app::App& app, platform::app::RunEvent& event);
void on_second_start_shell(ShellContext& context, platform::app::App& app, const std::vector<std::string>& argv,
                           const std::string& cwd);

// The quit's bookkeeping, from the tray's quit and again on the Exit event: the update bookkeeping
// once per process (when the phase is known), then every window hidden.
void prepare_quit(ShellContext& context, const platform::app::App& app);

// After a close request: reports when no product window is left on screen.
void check_last_window_hidden(ShellContext& context, const platform::app::App& app);
// Switches a fresh "done" to "background" (then the lock arrangement) and makes sure a report
// reaches the setup service: it starts one, or has the running one report once more.
void report_windows_hidden(ShellContext& context, const platform::app::App& app);

}  // namespace vostrel::shell
