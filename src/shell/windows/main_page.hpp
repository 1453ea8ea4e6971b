// Which page the window `main` should show and whether it shows it: the four pages the status
// watch loads there, the rule that decides a navigation, the test that the assistant's main
// screen is drawn, and the one-minute hold used to report a screen that never draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/url.hpp"
#include "shell/state/gate_phase.hpp"

namespace vostrel::shell {

enum class MainPage : std::uint8_t { loading = 0, assistant = 1, recovery = 2, port_taken = 3 };

inline constexpr std::string_view kRecoveryPage = "recovery.html";
inline constexpr std::string_view kPortTakenPage = "port-taken.html";
inline constexpr std::string_view kAssistantAddress = "http://127.0.0.1:5173/";
inline constexpr std::string_view kProductTitle = "Vostrel";

// The recovery page waits this long for a trusted answer; a taken port is reported after as long.
inline constexpr std::chrono::seconds kNoAnswerLimit{120};
// A page `main` left by itself is put back after this long since the last navigation.
inline constexpr std::chrono::seconds kRenavigateAfter{15};
inline constexpr std::chrono::seconds kUndrawnReportAfter{60};

// The address the watch loads for the page.
std::string main_page_address(MainPage page);

// Whether `main`, loaded on this address, already shows the page: the own pages by their exact
// address, the assistant on any of the three loopback interfaces.
bool main_shows_page(MainPage page, const std::optional<common::Url>& loaded);

// True when the chosen page differs from the last one loaded, or when `main` does not show it and
// at least 15 whole seconds passed since the last navigation.
bool main_needs_navigation(MainPage chosen, MainPage last_page, const std::optional<common::Url>& loaded,
                           std::chrono::nanoseconds since_last_navigation);

// The assistant's page on 5173 finished loading, no newer load started, and it named itself.
bool main_screen_drawn(const std::optional<common::Url>& loaded, const std::optional<common::Url>& page,
                       const std::optional<std::string>& title);

// How long a condition has held, answering true once per unbroken stretch of a minute.
struct HoldTimer {
  std::optional<common::MonoTime> since{};
  bool reported = false;
};
bool held_for_a_minute(HoldTimer& timer, bool condition, common::MonoTime now);

// The page for the phase: done shows the assistant when it is ready (else loading, or the
// port-taken page once the port has been taken long); no phase shows recovery once the first
// two minutes of passes are over; a phase text shows loading.
MainPage choose_main_page(GatePhase::Kind phase, bool assistant_ready, bool port_taken_long, bool past_no_answer_limit);

}  // namespace vostrel::shell
