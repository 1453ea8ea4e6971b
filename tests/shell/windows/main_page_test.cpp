// The page of `main`: the choice, the navigation rule, the drawn-screen test and the minute hold.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "shell/windows/main_page.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using Kind = GatePhase::Kind;

// Null stands for "no page" in the tables below. A text that does not parse also gives nullopt,
// but it fails the test first, so a mistyped row cannot pass as an empty one.
std::optional<common::Url> url(const char* text) {
  if (!text) return std::nullopt;
  auto parsed = common::parse_url(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::optional<common::Url>(*parsed) : std::nullopt;
}

// The navigation table below spells out some of these addresses again, so a changed address has to
// change there too.
TEST(MainPage, Addresses) {
  EXPECT_EQ(main_page_address(MainPage::loading), "vostr://localhost/loading.html");
  EXPECT_EQ(main_page_address(MainPage::assistant), "http://127.0.0.1:5173/");
  EXPECT_EQ(main_page_address(MainPage::recovery), "vostr://localhost/recovery.html");
  EXPECT_EQ(main_page_address(MainPage::port_taken), "vostr://localhost/port-taken.html");
}

TEST(MainPage, ChoiceByPhase) {
  struct Case {
    Kind phase;
    bool assistant_ready, port_taken_long, past_limit;
    MainPage page;
  };
  // With the phase done, a ready assistant wins over both flags, then a port taken for long, and
  // otherwise loading stays even past the limit. With no phase, only the limit matters and leads
  // to recovery. A phase text gives loading whatever the flags say.
  const std::vector<Case> cases = {
      {Kind::done, true, false, false, MainPage::assistant}, {Kind::done, true, true, true, MainPage::assistant},
      {Kind::done, false, false, true, MainPage::loading},   {Kind::done, false, true, false, MainPage::port_taken},
      {Kind::none, true, false, false, MainPage::loading},   {Kind::none, true, true, true, MainPage::recovery},
      {Kind::none, false, true, false, MainPage::loading},   {Kind::text, true, true, true, MainPage::loading},
      {Kind::text, false, false, false, MainPage::loading},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_main_page(c.phase, c.assistant_ready, c.port_taken_long, c.past_limit), c.page)
        << static_cast<int>(c.phase) << c.assistant_ready << c.port_taken_long << c.past_limit;
  }
}

TEST(MainPage, NavigationRule) {
  struct Case {
    const char* name;
    MainPage chosen, last;
    const char* loaded;
    std::chrono::nanoseconds since;
    bool navigate;
  };
  // A choice that differs from the last one navigates at once, even at 0 s and with that page
  // already loaded. With the same choice, a page that counts as shown is left alone even after 100
  // s, and any other is replaced only from 15 s on: 14999 ms is too soon, 15 s is enough. For the
  // assistant, ports 5174 and 5175 count as shown and 5176 does not. An own page must match its
  // address exactly, so an added query or a host in capitals counts as another page.
  const std::vector<Case> cases = {
      {"another page chosen", MainPage::recovery, MainPage::loading, "vostr://localhost/recovery.html", 0s, true},
      {"shown", MainPage::loading, MainPage::loading, "vostr://localhost/loading.html", 100s, false},
      {"the control center counts as the assistant", MainPage::assistant, MainPage::assistant,
       "http://127.0.0.1:5174/settings", 100s, false},
      {"the accounts interface too", MainPage::assistant, MainPage::assistant, "http://127.0.0.1:5175/", 100s, false},
      {"not an interface port", MainPage::assistant, MainPage::assistant, "http://127.0.0.1:5176/", 15s, true},
      {"left by itself, too soon", MainPage::assistant, MainPage::assistant, "https://example.com/", 14999ms, false},
      {"left by itself, 15 s on", MainPage::assistant, MainPage::assistant, "https://example.com/", 15s, true},
      {"own page compared as text", MainPage::loading, MainPage::loading, "vostr://localhost/loading.html?x", 15s,
       true},
      {"own page with another host", MainPage::loading, MainPage::loading, "vostr://LOCALHOST/loading.html", 15s, true},
      {"nothing loaded yet", MainPage::loading, MainPage::loading, nullptr, 14s, false},
      {"nothing loaded 15 s on", MainPage::loading, MainPage::loading, nullptr, 15s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_needs_navigation(c.chosen, c.last, url(c.loaded), c.since), c.navigate) << c.name;
  }
}

TEST(MainPage, DrawnScreen) {
  struct Case {
    const char* name;
    const char* loaded;
    const char* page;
    std::optional<std::string> title;
    bool drawn;
  };
  // A drawn screen needs the loaded address and the current page to agree, both on port 5173, and
  // the exact title "Vostrel". Each false row breaks just one of these, so a failing row names the
  // condition that was lost.
  const std::vector<Case> cases = {
      {"the assistant named itself", "http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "Vostrel", true},
      {"a deeper page of it", "http://127.0.0.1:5173/chat?x=1", "http://127.0.0.1:5173/chat?x=1", "Vostrel", true},
      {"no title yet", "http://127.0.0.1:5173/", "http://127.0.0.1:5173/", std::nullopt, false},
      {"another title", "http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "vostrel", false},
      {"a newer load started", "http://127.0.0.1:5173/", "http://127.0.0.1:5173/other", "Vostrel", false},
      {"the control center", "http://127.0.0.1:5174/", "http://127.0.0.1:5174/", "Vostrel", false},
      {"the loading page", "vostr://localhost/loading.html", "vostr://localhost/loading.html", "Vostrel", false},
      {"nothing loaded", nullptr, "http://127.0.0.1:5173/", "Vostrel", false},
      {"no page", "http://127.0.0.1:5173/", nullptr, "Vostrel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(main_screen_drawn(url(c.loaded), url(c.page), c.title), c.drawn) << c.name;
}

TEST(MainPage, HoldAnswersOncePerStretch) {
  // The start is the clock's zero point, so the timer cannot use a zero time to mean "not
  // running"; its start is an optional instead.
  const common::MonoTime t0{};
  HoldTimer timer;
  // The first true call only starts the stretch, at t0. The answer is still false at 59.999 s and
  // turns true at exactly 60 s.
  EXPECT_FALSE(held_for_a_minute(timer, true, t0));
  EXPECT_FALSE(held_for_a_minute(timer, true, t0 + 59999ms));
  EXPECT_TRUE(held_for_a_minute(timer, true, t0 + 60s));
  // The condition still holds, but this stretch has had its answer, so later calls stay false
  // however long it lasts.
  EXPECT_FALSE(held_for_a_minute(timer, true, t0 + 61s));
  EXPECT_FALSE(held_for_a_minute(timer, true, t0 + 600s));
  // A break re-arms it.
  EXPECT_FALSE(held_for_a_minute(timer, false, t0 + 601s));
  // The break clears the start, so time from before it cannot count towards the next minute.
  EXPECT_FALSE(timer.since.has_value());
  EXPECT_FALSE(held_for_a_minute(timer, true, t0 + 602s));
  // The new stretch runs from the first true call at 602 s, not from the break at 601 s. At 661 s
  // only 59 s have passed, while counting from the break would already give 60; the answer comes
  // at 662 s.
  EXPECT_FALSE(held_for_a_minute(timer, true, t0 + 661s));
  EXPECT_TRUE(held_for_a_minute(timer, true, t0 + 662s));
}

}  // namespace
}  // namespace vostrel::shell
