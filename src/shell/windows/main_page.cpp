/*
 * Works out which page `main` should show and whether it has to be loaded again. The gate phase
 * and two time conditions give the chosen page; that choice, the last page and the loaded address
 * then decide whether to navigate. The functions keep no state of their own between calls: the
 * caller holds the HoldTimer, the last page and the time of the last navigation.
 */
#include "shell/windows/main_page.hpp"

#include "platform/app/app.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/shell_windows.hpp"

namespace vostrel::shell {

std::string main_page_address(MainPage page) {
  switch (page) {
    case MainPage::assistant: return std::string(kAssistantAddress);
    case MainPage::recovery: return platform::app::own_page_url(kRecoveryPage);
    case MainPage::port_taken: return platform::app::own_page_url(kPortTakenPage);
    case MainPage::loading: break;
  }
  return platform::app::own_page_url(kLoadingPage);
}

bool main_shows_page(MainPage page, const std::optional<common::Url>& loaded) {
  if (!loaded) return false;
  // Ports 5173, 5174 and 5175 all count here, so a user who moved on to another of the interfaces
  // isn't pulled back to the assistant.
  if (page == MainPage::assistant) return is_local_ui_url(loaded);
  return loaded->href == main_page_address(page);
}

bool main_needs_navigation(MainPage chosen, MainPage last_page, const std::optional<common::Url>& loaded,
                           std::chrono::nanoseconds since_last_navigation) {
  if (chosen != last_page) return true;
  if (main_shows_page(chosen, loaded)) return false;
  // The cast drops the fraction: 14.9 s counts as 14 and waits, 15.0 s navigates.
  return std::chrono::duration_cast<std::chrono::seconds>(since_last_navigation) >= kRenavigateAfter;
}

bool main_screen_drawn(const std::optional<common::Url>& loaded, const std::optional<common::Url>& page,
                       const std::optional<std::string>& title) {
  if (!loaded || !page || !title) return false;
  static const std::string assistant_origin = common::parse_url(kAssistantAddress).value().origin();
  if (loaded->origin() != assistant_origin) return false;
  if (page->href != loaded->href) return false;
  return *title == kProductTitle;
}

// With the condition true from 0 s and a call every 5 s, the call at 60 s answers true and the one
// at 65 s false. A single false call ends the stretch, and the next true call starts a new one
// with its own report.
bool held_for_a_minute(HoldTimer& timer, bool condition, common::MonoTime now) {
  if (!condition) {
    timer.since.reset();
    return false;
  }
  if (!timer.since) {
    timer.since = now;
    timer.reported = false;
    return false;
  }
  if (timer.reported) return false;
  timer.reported = std::chrono::duration_cast<std::chrono::seconds>(now - *timer.since) >= kUndrawnReportAfter;
  return timer.reported;
}

MainPage choose_main_page(GatePhase::Kind phase, bool assistant_ready, bool port_taken_long,
                          bool past_no_answer_limit) {
  switch (phase) {
    case GatePhase::Kind::done:
      if (assistant_ready) return MainPage::assistant;
      return port_taken_long ? MainPage::port_taken : MainPage::loading;
    case GatePhase::Kind::none: return past_no_answer_limit ? MainPage::recovery : MainPage::loading;
    case GatePhase::Kind::text: break;
  }
  return MainPage::loading;
}

}  // namespace vostrel::shell
