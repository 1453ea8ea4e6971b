// The window registry: what each operation leaves in a record, and the one-taker rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "window_core/window_registry.hpp"
#include "window_core/window_fixture.hpp"

namespace vostrel::window_core {
namespace {

using platform::app::PageLoadPhase;

std::optional<std::string> href(const std::optional<common::Url>& url) {
  if (!url) return std::nullopt;
  return url->href;
}

struct Step {
  enum Kind { start, finish, title } kind;
  std::string value;
};

struct Expected {
  std::optional<std::string> page_url, loaded_url, title;
};

// Each case plays page events on a fresh label and reads the three fields back.
TEST(WindowRegistry, PageEventsFillTheRecord) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"finished load", {{Step::start, "vostr://localhost/a.html"}, {Step::finish, "vostr://localhost/a.html"}},
       {"vostr://localhost/a.html", "vostr://localhost/a.html", std::nullopt}},
      {"a load that starts and never finishes",
       {{Step::start, "vostr://localhost/a.html"},
        {Step::finish, "vostr://localhost/a.html"},
        {Step::title, "A"},
        {Step::start, "http://127.0.0.1:5173/"}},
       {"http://127.0.0.1:5173/", "vostr://localhost/a.html", std::nullopt}},
      {"a title reported after the start counts",
       {{Step::start, "http://127.0.0.1:5173/"}, {Step::title, "Assistant"}},
       {"http://127.0.0.1:5173/", std::nullopt, "Assistant"}},
      {"a title before its page's start is wiped",
       {{Step::title, "Early"}, {Step::start, "vostr://localhost/b.html"}},
       {"vostr://localhost/b.html", std::nullopt, std::nullopt}},
      {"a title replaces the one before",
       {{Step::title, "One"}, {Step::title, "Two"}},
       {std::nullopt, std::nullopt, "Two"}},
      {"an address that does not parse leaves the addresses as they were",
       {{Step::finish, "vostr://localhost/a.html"}, {Step::title, "A"}, {Step::start, "not a url"}},
       {"vostr://localhost/a.html", "vostr://localhost/a.html", std::nullopt}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "events-" + std::to_string(n++);
    for (const auto& s : c.steps) {
      if (s.kind == Step::title) {
        record_window_title(label, s.value);
      } else {
        note_page_load(label, s.value, s.kind == Step::start ? PageLoadPhase::started : PageLoadPhase::finished);
      }
    }
    EXPECT_EQ(href(window_page_url(label)), c.expected.page_url);
    EXPECT_EQ(href(window_loaded_url(label)), c.expected.loaded_url);
    EXPECT_EQ(window_title(label), c.expected.title);
  }
}

TEST(WindowRegistry, ReadersNeverCreateARecordAndTakesAnswerOnce) {
  EXPECT_EQ(window_page_url("never-seen"), std::nullopt);
  EXPECT_EQ(window_title("never-seen"), std::nullopt);
  EXPECT_FALSE(window_record("never-seen").has_value());

  EXPECT_EQ(take_window_build_start("taken-unseen"), std::nullopt);
  EXPECT_TRUE(window_record("taken-unseen").has_value());  // writers create it, empty

  const PendingShow pending{common::MonoTime{} + std::chrono::seconds(5), next_window_build()};
  EXPECT_EQ(mark_window_build_start("take-once", pending), std::nullopt);
  EXPECT_EQ(take_window_build_start("take-once"), pending);
  EXPECT_EQ(take_window_build_start("take-once"), std::nullopt);
}

TEST(WindowRegistry, ABuildTakeOnlyTakesItsOwnBuild) {
  const auto first = next_window_build();
  const auto second = next_window_build();
  EXPECT_NE(first, second);
  mark_window_build_start("keyed", {common::MonoTime{}, second});
  EXPECT_EQ(take_window_build_start_of("keyed", first), std::nullopt);
  EXPECT_EQ(take_window_build_start_of("keyed", second), (PendingShow{common::MonoTime{}, second}));
  EXPECT_EQ(take_window_build_start_of("keyed", second), std::nullopt);
}

TEST(WindowRegistry, ExactlyOneOfManyConcurrentTakersGetsTheInstant) {
  for (int round = 0; round < 50; ++round) {
    mark_window_build_start("race", {common::MonoTime{}, next_window_build()});
    std::atomic<int> winners = 0;
    std::vector<std::thread> takers;
    for (int i = 0; i < 8; ++i) {
      takers.emplace_back([&] {
        if (take_window_build_start("race")) ++winners;
      });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST(WindowRegistry, AWindowBuiltAgainInheritsItsOldRecordUntilItsOwnEvents) {
  test::WindowFixture f;
  platform::app::WindowConfig config;
  config.label = "guide";
  config.url = platform::app::own_page_url("a.html");
  ASSERT_TRUE(f.app->create_window(config).has_value());
  ASSERT_TRUE(f.backend->load_page("guide", config.url));
  f.backend->set_document_title("guide", "not recorded");  // windows built otherwise report no title
  EXPECT_EQ(window_title("guide"), std::nullopt);
  record_window_title("guide", "A");
  f.app->window("guide")->destroy();
  f.backend->pump();
  ASSERT_TRUE(f.app->create_window(config).has_value());
  EXPECT_EQ(href(window_loaded_url("guide")), "vostr://localhost/a.html");
  EXPECT_EQ(window_title("guide"), "A");
  f.backend->report_page_load("guide", platform::app::own_page_url("b.html"), PageLoadPhase::started);
  EXPECT_EQ(window_title("guide"), std::nullopt);
  EXPECT_EQ(href(window_page_url("guide")), "vostr://localhost/b.html");
}

TEST(WindowRegistry, PageRecordPluginAllowsEveryNavigation) {
  test::WindowFixture f;
  platform::app::WindowConfig config;
  config.label = "free";
  config.url = "about:blank";
  ASSERT_TRUE(f.app->create_window(config).has_value());
  for (const char* url : {"https://example.invalid/", "vostr://localhost/x.html", "file:///etc/passwd"}) {
    EXPECT_TRUE(f.backend->request_navigation("free", url)) << url;
  }
}

}  // namespace
}  // namespace vostrel::window_core
