// Timed builds and the show-once rule on the headless backend with a fake clock.
#include <gtest/gtest.h>

#include "platform/app/headless.hpp"
#include "window_core/window_build.hpp"
#include "window_core/window_fixture.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::window_core {
namespace {

using namespace std::chrono_literals;
using platform::app::App;
using platform::app::RunEvent;
using platform::app::WindowCloseRequested;
using platform::app::WindowConfig;
using test::count_of;
using test::WindowFixture;

const std::string kPage = platform::app::own_page_url("loading.html");

WindowConfig page_config(const std::string& label) {
  WindowConfig config;
  config.label = label;
  config.url = kPage;
  config.title = "Vostrel";
  config.visible = true;  // the build must override it
  return config;
}

std::size_t shows(const platform::app::HeadlessWindow& w) { return count_of(w.operations, "show"); }

TEST(TimedBuild, BuildsHiddenOnTheDarkBackgroundAndLogsTheBuild) {
  WindowFixture f;
  auto built = build_window_timed(*f.app, "main", page_config("main"), false);
  ASSERT_TRUE(built.has_value()) << built.error();
  auto w = f.window("main");
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.desc.visible);
  EXPECT_EQ(w.desc.window_background, kWindowBackground);
  EXPECT_EQ(w.desc.webview_background, kWindowBackground);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"main: window built in 0 ms"}));

  // Titles reach the registry through the build's own title handler; a new load empties it.
  f.backend->set_document_title("main", "Vostrel");
  EXPECT_EQ(window_title(*f.app, "main"), "Vostrel");
  f.backend->report_page_load("main", kPage, platform::app::PageLoadPhase::started);
  EXPECT_EQ(window_title(*f.app, "main"), std::nullopt);
}

TEST(TimedBuild, PageLoadedAfterOneSecondShowsOnceAndTheFallbackDoesNothing) {
  WindowFixture f;
  ASSERT_TRUE(build_window_timed(*f.app, "main", page_config("main"), true));
  f.advance(1s, /*sleepers=*/1);
  ASSERT_TRUE(f.backend->load_page("main", kPage));
  auto w = f.window("main");
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"main: window built in 0 ms",
                                               "main: shown 1000 ms after it was built (page loaded)"}));

  f.advance(3s, 0, /*expect_tasks=*/1);  // the fallback's task runs and finds nothing pending
  f.backend->load_page("main", kPage);   // a later load shows nothing either
  EXPECT_EQ(shows(f.window("main")), 1u);
  EXPECT_EQ(f.log().size(), 2u);
}

TEST(TimedBuild, NoPageLoadWithinFourSecondsShowsThroughTheFallback) {
  WindowFixture f;
  ASSERT_TRUE(build_window_timed(*f.app, "bootstrap", page_config("ignored"), true));
  f.advance(4s, 1, 1);
  auto w = f.window("bootstrap");
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  f.backend->load_page("bootstrap", kPage);
  EXPECT_EQ(shows(f.window("bootstrap")), 1u);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"bootstrap: window built in 0 ms",
                                               "bootstrap: shown 4000 ms after it was built (no page load yet)"}));
}

// Ways the pending first show is cancelled before either trigger: nothing is shown, nothing is
// logged after the build line, and neither trigger shows the window later.
TEST(TimedBuild, CancelledFirstShowsStayHidden) {
  struct Case {
    const char* name;
    std::function<void(WindowFixture&)> cancel;
  };
  const std::vector<Case> cases = {
      {"close request", [](WindowFixture& f) { EXPECT_FALSE(f.backend->request_close("main")); }},
      {"routing brings it forward",
       [](WindowFixture& f) { schedule_window_navigation(*f.app, *f.app->window("main")); }},
      {"hidden from a worker thread",
       [](WindowFixture& f) {
         std::thread worker([&] { forget_and_hide_window(*f.app, "main"); });
         worker.join();
         f.backend->pump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run-event handler refuses close requests the way the shell does: hide and forget.
    WindowFixture f([](App& app, RunEvent& event) {
      if (auto* close = std::get_if<WindowCloseRequested>(&event)) {
        close->prevent();
        forget_and_hide_window(app, close->label);
      }
    });
    ASSERT_TRUE(build_window_timed(*f.app, "main", page_config("main"), true));
    c.cancel(f);
    f.advance(1s, 1);
    f.backend->load_page("main", kPage);
    f.advance(3s, 0, 1);
    auto w = f.window("main");
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(shows(w), 0u);
    EXPECT_EQ(f.log(), (std::vector<std::string>{"main: window built in 0 ms"}));
    EXPECT_TRUE(window_record(*f.app, "main").has_value());  // the record stays
    f.app->window("main")->destroy();
    f.backend->pump();
  }
}

TEST(TimedBuild, WithoutShowWhenReadyNoShowAndNoFallback) {
  WindowFixture f;
  ASSERT_TRUE(build_window_timed(*f.app, "mic-indicator", page_config("mic-indicator"), false));
  EXPECT_EQ(f.clock.sleepers(), 0);
  f.backend->load_page("mic-indicator", kPage);
  f.advance(5s);
  EXPECT_FALSE(f.window("mic-indicator").visible);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"mic-indicator: window built in 0 ms"}));
}

TEST(TimedBuild, ARebuildWithoutShowIsNotShownByTheDestroyedWindowsPendingShow) {
  WindowFixture f;
  ASSERT_TRUE(build_window_timed(*f.app, "guide", page_config("guide"), true));
  f.app->window("guide")->destroy();
  ASSERT_TRUE(build_window_timed(*f.app, "guide", page_config("guide"), false));
  f.advance(1s, 1);
  f.backend->load_page("guide", kPage);
  f.advance(3s, 0, 1);
  EXPECT_FALSE(f.window("guide").visible);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"guide: window built in 0 ms", "guide: window built in 0 ms"}));
}

TEST(TimedBuild, FailedBuildLogsNothingStartsNoThreadAndLeavesNoMark) {
  WindowFixture f;
  // A guard that refuses the first load does not fail the build; an existing label does.
  ASSERT_TRUE(f.app->create_window(page_config("taken")).has_value());
  auto failed = build_window_timed(*f.app, "taken", page_config("taken"), true);
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(f.log().empty());
  EXPECT_EQ(f.clock.sleepers(), 0);
  EXPECT_EQ(take_window_build_start(*f.app, "taken"), std::nullopt);
}

TEST(TimedBuild, FailedRebuildKeepsTheExistingWindowsFirstShow) {
  WindowFixture f;
  ASSERT_TRUE(build_window_timed(*f.app, "main", page_config("main"), true));
  EXPECT_FALSE(build_window_timed(*f.app, "main", page_config("main"), true).has_value());
  f.advance(1s, 1);
  ASSERT_TRUE(f.backend->load_page("main", kPage));
  EXPECT_TRUE(f.window("main").visible);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"main: window built in 0 ms",
                                               "main: shown 1000 ms after it was built (page loaded)"}));
  f.advance(3s, 0, 1);
}

// A window destroyed and built again within 4 s: the first build's fallback must not show the
// second window; the second build's own fallback does, 4 s after its own build.
TEST(TimedBuild, RebuildWithinFourSecondsIsShownOnlyByItsOwnBuild) {
  WindowFixture f;
  ASSERT_TRUE(build_window_timed(*f.app, "dashboard", page_config("dashboard"), true));
  f.app->window("dashboard")->destroy();
  f.advance(1s, 1);
  ASSERT_TRUE(build_window_timed(*f.app, "dashboard", page_config("dashboard"), true));
  f.advance(3s, 2, /*expect_tasks=*/1);  // the first build's fallback
  EXPECT_FALSE(f.window("dashboard").visible);
  EXPECT_EQ(count_of(f.log(), "dashboard: shown 4000 ms after it was built (no page load yet)"), 0u);

  f.advance(1s, 1, 1);  // the second build's fallback
  EXPECT_TRUE(f.window("dashboard").visible);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"dashboard: window built in 0 ms", "dashboard: window built in 0 ms",
                                               "dashboard: shown 4000 ms after it was built (no page load yet)"}));
}

// The fallbacks belong to the application: one still waiting when the application goes ends
// with it, without keeping it alive, posting or sleeping on the clock any longer.
TEST(TimedBuild, AFallbackStillWaitingEndsWithTheApplication) {
  struct Marker {};
  WindowFixture f;
  auto marker = std::make_shared<Marker>();
  std::weak_ptr<Marker> alive = marker;
  f.app->manage(std::move(marker));
  ASSERT_TRUE(build_window_timed(*f.app, "main", page_config("main"), true));
  ASSERT_TRUE(build_window_timed(*f.app, "wizard", page_config("wizard"), true));
  f.clock.wait_for_sleepers(2);

  f.app.reset();
  EXPECT_TRUE(alive.expired()) << "a waiting fallback kept the application alive";
  EXPECT_EQ(f.clock.sleepers(), 0);
  f.clock.advance(4s);
  EXPECT_EQ(f.backend->pump(), 0u);
  EXPECT_FALSE(f.window("main").visible);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"main: window built in 0 ms", "wizard: window built in 0 ms"}));
}

TEST(TimedBuild, LogLinesTruncateToWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* built;
    const char* shown;
  };
  const Case cases[] = {
      {0ns, "w: window built in 0 ms", "w: shown 0 ms after it was built (page loaded)"},
      {999'900'000ns, "w: window built in 999 ms", "w: shown 999 ms after it was built (page loaded)"},
      {999'999ns, "w: window built in 0 ms", "w: shown 0 ms after it was built (page loaded)"},
      {4s + 1ms, "w: window built in 4001 ms", "w: shown 4001 ms after it was built (page loaded)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_built_line("w", c.elapsed), c.built);
    EXPECT_EQ(window_shown_line("w", c.elapsed, kReasonPageLoaded), c.shown);
  }
}

}  // namespace
}  // namespace vostrel::window_core
