// The window registry: what each operation leaves in a record, and the one-taker rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "window_core/window_fixture.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::window_core {
namespace {

using platform::app::PageLoadPhase;

// Exercises the window records, which are kept per label, first on a bare WindowRegistry and then
// through applications made by WindowFixture. Page events and titles fill a record's addresses and
// title, while build marks pair an instant with a build number and are handed to one taker. A
// record carries over whatever earlier steps left in it, so the order of calls inside a test is
// part of what it checks. The helper here reduces an optional address to its text, so that
// expected values can be written as plain strings.
std::optional<std::string> href(const std::optional<common::Url>& url) {
  if (!url) return std::nullopt;
  return url->href;
}

// The value is an address for start and finish, and the title text for title.
struct Step {
  enum Kind { start, finish, title } kind;
  std::string value;
};

// A field left empty means the record must hold nothing there; it does not mean the field goes
// unchecked.
struct Expected {
  std::optional<std::string> page_url, loaded_url, title;
};

// Each case plays page events on a fresh registry and reads the three fields back.
TEST(WindowRegistry, PageEventsFillTheRecord) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"finished load",
       {{Step::start, "vostr://localhost/a.html"}, {Step::finish, "vostr://localhost/a.html"}},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the label "main", so a registry shared between cases would carry one case's
    // addresses into the next.
    WindowRegistry registry;
    for (const auto& s : c.steps) {
      if (s.kind == Step::title) {
        registry.record_title("main", s.value);
      } else {
        registry.note_page_load("main", s.value,
                                s.kind == Step::start ? PageLoadPhase::started : PageLoadPhase::finished);
      }
    }
    auto record = registry.record("main");
    // Stops here if no record exists, because the lines below dereference it.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(href(record->page_url), c.expected.page_url);
    EXPECT_EQ(href(record->loaded_url), c.expected.loaded_url);
    EXPECT_EQ(record->title, c.expected.title);
  }
}

TEST(WindowRegistry, ReadersNeverCreateARecordAndTakesAnswerOnce) {
  WindowRegistry registry;
  EXPECT_FALSE(registry.record("never-seen").has_value());
  // The second read is the real check: had the first one created an empty record, this one would
  // find it.
  EXPECT_FALSE(registry.record("never-seen").has_value()) << "reading created nothing";

  // Taking counts as writing: it finds no mark, yet leaves a record behind for the label.
  EXPECT_EQ(registry.take_build_start("taken-unseen"), std::nullopt);
  EXPECT_TRUE(registry.record("taken-unseen").has_value());  // writers create it, empty

  const PendingShow pending{common::MonoTime{} + std::chrono::seconds(5), registry.next_build()};
  // Marking returns the mark it replaced, which is nothing for a label not marked before.
  EXPECT_EQ(registry.mark_build_start("take-once", pending), std::nullopt);
  EXPECT_EQ(registry.take_build_start("take-once"), pending);
  EXPECT_EQ(registry.take_build_start("take-once"), std::nullopt);
}

TEST(WindowRegistry, ABuildTakeOnlyTakesItsOwnBuild) {
  WindowRegistry registry;
  const auto first = registry.next_build();
  const auto second = registry.next_build();
  // A mark made by a real build can therefore be told from one with build number 0.
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  registry.mark_build_start("keyed", {common::MonoTime{}, second});
  // The mark belongs to the second build, so this take gets nothing and must also leave the mark
  // in place for the next line.
  EXPECT_EQ(registry.take_build_start_of("keyed", first), std::nullopt);
  EXPECT_EQ(registry.take_build_start_of("keyed", second), (PendingShow{common::MonoTime{}, second}));
  EXPECT_EQ(registry.take_build_start_of("keyed", second), std::nullopt);
  // A failed build puts back the mark it replaced, and only its own.
  registry.mark_build_start("keyed", {common::MonoTime{}, first});
  // The first build's mark was current, so that is what comes back in replaced.
  auto replaced = registry.mark_build_start("keyed", {common::MonoTime{}, second});
  registry.unmark_failed_build("keyed", first, std::nullopt);  // not the current mark: nothing
  EXPECT_EQ(registry.record("keyed")->build_started_at, (PendingShow{common::MonoTime{}, second}));
  // The second build still owns the current mark, so its failure restores the first build's mark.
  registry.unmark_failed_build("keyed", second, replaced);
  EXPECT_EQ(registry.record("keyed")->build_started_at, (PendingShow{common::MonoTime{}, first}));
}

TEST(WindowRegistry, ExactlyOneOfManyConcurrentTakersGetsTheInstant) {
  WindowRegistry registry;
  for (int round = 0; round < 50; ++round) {
    // The mark is set before any taker starts, so a round without a winner cannot be blamed on a
    // thread running too early.
    registry.mark_build_start("race", {common::MonoTime{}, registry.next_build()});
    std::atomic<int> winners = 0;
    std::vector<std::thread> takers;
    for (int i = 0; i < 8; ++i) {
      takers.emplace_back([&] {
        if (registry.take_build_start("race")) ++winners;
      });
    }
    // Joining makes the count final and ends every use of the locals the threads capture by
    // reference.
    for (auto& t : takers) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

// The record belongs to the label and not to the window, so it outlives a destroyed window.
TEST(WindowRegistry, AWindowBuiltAgainInheritsItsOldRecordUntilItsOwnEvents) {
  test::WindowFixture f;
  platform::app::WindowConfig config;
  config.label = "guide";
  config.url = platform::app::own_page_url("a.html");
  ASSERT_TRUE(f.app->create_window(config).has_value());
  ASSERT_TRUE(f.backend->load_page("guide", config.url));
  f.backend->set_document_title("guide", "not recorded");  // windows built otherwise report no title
  EXPECT_EQ(window_title(*f.app, "guide"), std::nullopt);
  // Written directly, because a window made by create_window alone does not pass its document
  // title on to the registry.
  record_window_title(*f.app, "guide", "A");
  f.app->window("guide")->destroy();
  f.backend->pump();
  ASSERT_TRUE(f.app->create_window(config).has_value());
  // No page event has reached the second window yet, so both answers still come from the first
  // one.
  EXPECT_EQ(href(window_loaded_url(*f.app, "guide")), "vostr://localhost/a.html");
  EXPECT_EQ(window_title(*f.app, "guide"), "A");
  // The first start event of the rebuilt window replaces the inherited page address and drops the
  // inherited title.
  f.backend->report_page_load("guide", platform::app::own_page_url("b.html"), PageLoadPhase::started);
  EXPECT_EQ(window_title(*f.app, "guide"), std::nullopt);
  EXPECT_EQ(href(window_page_url(*f.app, "guide")), "vostr://localhost/b.html");
}

TEST(WindowRegistry, EachApplicationKeepsItsOwnRecords) {
  test::WindowFixture a;
  test::WindowFixture b;
  // Both applications use the label "main", so a registry shared between them would show "A" in
  // the second one too.
  record_window_title(*a.app, "main", "A");
  EXPECT_EQ(window_title(*a.app, "main"), "A");
  EXPECT_EQ(window_title(*b.app, "main"), std::nullopt);
  EXPECT_NE(window_registry(*a.app), window_registry(*b.app));
  EXPECT_EQ(window_registry(*a.app), window_registry(*a.app));
}

TEST(WindowRegistry, PageRecordPluginAllowsEveryNavigation) {
  test::WindowFixture f;
  platform::app::WindowConfig config;
  config.label = "free";
  config.url = "about:blank";
  ASSERT_TRUE(f.app->create_window(config).has_value());
  // The addresses differ in scheme, so a rule that let only some schemes through would fail here.
  for (const char* url : {"https://example.invalid/", "vostr://localhost/x.html", "file:///etc/passwd"}) {
    EXPECT_TRUE(f.backend->request_navigation("free", url)) << url;
  }
}

}  // namespace
}  // namespace vostrel::window_core
