// The shell's windows on the headless backend: sizes, positions, flags, scripts, guards, who is
// shown, the failed-check page, the guide windows and the restart.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/app/headless.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/shell_windows.hpp"
#include "window_core/window_fixture.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using platform::app::LogicalPosition;
using platform::app::LogicalSize;
using platform::app::Monitor;
using platform::app::PhysicalRect;
using window_core::test::count_of;
using window_core::test::WindowFixture;

// The two scripts are plain JavaScript comments with different texts, so the tests can tell them
// apart by content and check their order. The third value asks for the wizard to be shown;
// FinishedSetupBuildsTheWizardButLeavesItHidden uses a plan with false.
const WindowPlan kPlan{"/*gate*/", "/*wizard init*/", true};

// The shell's context the windows' guards hold: a shell state with nothing answered yet.
std::shared_ptr<ShellContext> fresh_context() { return make_shell_context(std::make_shared<ShellState>()).value(); }

// Returns the last `n` init scripts, so scripts put in front of the shell's own don't affect the
// comparison. With fewer than `n` scripts the whole list comes back: the caller's comparison then
// fails, and no iterator is moved before the start of the vector.
std::vector<std::string> own_scripts(const platform::app::HeadlessWindow& w, std::size_t n) {
  if (w.desc.init_scripts.size() < n) return w.desc.init_scripts;
  return {w.desc.init_scripts.end() - static_cast<std::ptrdiff_t>(n), w.desc.init_scripts.end()};
}

// `work` is in physical pixels and serves as both bounds and work area. The window sizes expected
// from it are logical, so divide by `scale` first: 1366 at 1.25 is 1092.8.
Monitor monitor(PhysicalRect work, double scale) {
  return Monitor{.name = "m", .bounds = work, .work_area = work, .scale_factor = scale};
}

TEST(ShellWindows, ANormalStartBuildsThreeWindowsWithTheirSettings) {
  WindowFixture f;
  create_shell_windows(*fresh_context(), *f.app, kPlan);

  auto main = f.window("main");
  EXPECT_EQ(main.desc.url, "vostr://localhost/loading.html");
  EXPECT_EQ(main.desc.title, "Vostrel");
  EXPECT_EQ(main.desc.inner_size, (LogicalSize{1280, 800}));
  EXPECT_EQ(main.desc.position, (LogicalPosition{320, 100}));
  EXPECT_EQ(own_scripts(main, 1), (std::vector<std::string>{"/*gate*/"}));

  auto wizard = f.window("wizard");
  EXPECT_EQ(wizard.desc.url, "vostr://localhost/wizard.html");
  EXPECT_EQ(wizard.desc.title, "Vostrel setup");
  EXPECT_EQ(wizard.desc.inner_size, (LogicalSize{720, 560}));
  // The wizard sits on the same centre as main: 320 + 1280/2 and 600 + 720/2 are both 960, 100 +
  // 800/2 and 220 + 560/2 are both 500. A change to either size must move that window's position
  // too.
  EXPECT_EQ(wizard.desc.position, (LogicalPosition{600, 220}));
  // The order counts: the wizard's own script comes before the gate script that it shares with
  // main.
  EXPECT_EQ(own_scripts(wizard, 2), (std::vector<std::string>{"/*wizard init*/", "/*gate*/"}));

  auto badge = f.window("mic-indicator");
  EXPECT_EQ(badge.desc.url, "vostr://localhost/mic_indicator.html");
  EXPECT_EQ(badge.desc.title, "Microphone active");
  EXPECT_EQ(badge.desc.inner_size, (LogicalSize{214, 48}));
  EXPECT_EQ(badge.desc.position, (LogicalPosition{18, 54}));
  EXPECT_FALSE(badge.desc.resizable);
  EXPECT_FALSE(badge.desc.decorations);
  EXPECT_TRUE(badge.desc.always_on_top);
  EXPECT_TRUE(badge.desc.skip_taskbar);
  EXPECT_EQ(badge.desc.init_scripts.size(), main.desc.init_scripts.size() - 1);  // no script of its own

  // `desc.visible` is what the build asked for, `visible` the state of the window afterwards. Both
  // must be false, because showing is left to the first page load or to the 4 s fallback.
  for (const auto& w : {main, wizard, badge}) {
    EXPECT_FALSE(w.desc.visible) << w.desc.label;
    EXPECT_FALSE(w.visible) << w.desc.label;
  }
  // Comparing the whole log also pins the build order, on which AFailedBuildEndsTheTask relies.
  // Nothing has advanced the clock yet, hence 0 ms.
  EXPECT_EQ(f.log(), (std::vector<std::string>{"main: window built in 0 ms", "wizard: window built in 0 ms",
                                               "mic-indicator: window built in 0 ms"}));

  // main and wizard are shown once at their first load; the badge never by a load.
  for (const char* label : {"main", "wizard", "mic-indicator"}) f.backend->load_page(label, f.window(label).url);
  EXPECT_TRUE(f.window("main").visible);
  EXPECT_TRUE(f.window("wizard").visible);
  EXPECT_FALSE(f.window("mic-indicator").visible);
  // The two counts follow the windows that have a show fallback: main and wizard, not the badge.
  // They stay at 2 although both windows were already shown by their load.
  f.advance(4s, 2, 2);
}

// Only the wizard's page is loaded here. Main therefore has to become visible through its
// fallback, while neither the load nor the 4 s step may show the wizard.
TEST(ShellWindows, FinishedSetupBuildsTheWizardButLeavesItHidden) {
  WindowFixture f;
  create_shell_windows(*fresh_context(), *f.app, WindowPlan{"g", "w", /*show_wizard=*/false});
  f.backend->load_page("wizard", f.window("wizard").url);
  f.advance(4s, 1, 1);  // only main has a fallback
  EXPECT_TRUE(f.window("main").visible);
  EXPECT_FALSE(f.window("wizard").visible);
  // The operation list also rules out a show that was undone later, which the final `visible` flag
  // could not reveal.
  EXPECT_EQ(count_of(f.window("wizard").operations, "show"), 0u);
  EXPECT_EQ(count_of(f.log(), "main: shown 4000 ms after it was built (no page load yet)"), 1u);
}

// The first monitor is 1366 x 728 physical at 1.25, so 1092.8 x 582.4 logical. Main's 1280 is cut
// to the full width and its 800 to 542.4, which is 40 below the logical height. The wizard keeps
// its 720, since that fits, but its 560 is cut to 542.4 as well. The second monitor has room for
// 1280 x 800, so picking it by mistake would show in the sizes.
TEST(ShellWindows, WindowsFitTheConfiguredMonitor) {
  WindowFixture f;
  f.backend->set_monitors({monitor({0, 0, 1366, 728}, 1.25), monitor({1366, 0, 1920, 1040}, 1)});
  create_shell_windows(*fresh_context(), *f.app, kPlan);
  auto main = f.window("main");
  EXPECT_NEAR(main.desc.inner_size.width, 1092.8, 1e-9);
  EXPECT_NEAR(main.desc.inner_size.height, 542.4, 1e-9);
  EXPECT_EQ(main.desc.position, (LogicalPosition{0, 0}));
  auto wizard = f.window("wizard");
  EXPECT_EQ(wizard.desc.inner_size, (LogicalSize{720, 542.4}));
  EXPECT_NEAR(wizard.desc.position.value().x, (1092.8 - 720) / 2, 1e-9);
  f.advance(4s, 2, 2);
}

// Windows are built in the order main, wizard, badge, and the first failure stops the rest without
// removing those already built. A label that is already in use provokes the failure: with "main"
// taken nothing is added, with "wizard" taken only main is.
TEST(ShellWindows, AFailedBuildEndsTheTask) {
  struct Case {
    const char* taken;
    std::vector<const char*> built_after;
  };
  const std::vector<Case> cases = {{"main", {}}, {"wizard", {"main"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    WindowFixture f;
    platform::app::WindowConfig existing;
    existing.label = c.taken;
    existing.url = "about:blank";
    ASSERT_TRUE(f.app->create_window(existing).has_value());
    create_shell_windows(*fresh_context(), *f.app, kPlan);
    std::vector<std::string> labels = f.app->window_labels();
    // Both lists are sorted so that the test depends on which windows exist and not on the order
    // in which the app reports them.
    std::sort(labels.begin(), labels.end());
    std::vector<std::string> expected{c.taken};
    for (auto* l : c.built_after) expected.push_back(l);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected);
    EXPECT_FALSE(f.backend->window("mic-indicator").has_value());
    // The window made directly through the app has no show fallback, so only those the shell built
    // count: 0 in the first case, 1 in the second.
    f.advance(4s, static_cast<int>(c.built_after.size()), c.built_after.size());
  }
}

TEST(ShellWindows, CheckFailedPageInMainAndNotOverAnExistingMain) {
  {
    WindowFixture f;
    show_check_failed_page(*fresh_context(), *f.app);
    auto main = f.window("main");
    EXPECT_EQ(main.desc.url, "vostr://localhost/check-failed.html");
    EXPECT_EQ(main.desc.title, "Vostrel");
    f.advance(4s, 1, 1);
    EXPECT_TRUE(f.window("main").visible);
  }
  {
    // With main already present the call neither navigates it nor builds another window: main
    // stays on the loading page and the fallback count stays at main plus wizard.
    WindowFixture f;
    create_shell_windows(*fresh_context(), *f.app, kPlan);
    show_check_failed_page(*fresh_context(), *f.app);
    EXPECT_EQ(f.window("main").url, "vostr://localhost/loading.html");
    f.advance(4s, 2, 2);
  }
}

// Only the exact address of a guide page yields a window spec. Even an empty query, a fragment, a
// port or the folder without its index.html gives nullopt.
TEST(ShellWindows, GuideAddresses) {
  struct Case {
    const char* url;
    std::optional<GuideWindowSpec> expected;
  };
  const GuideWindowSpec chatgpt{"memory-guide-chatgpt", "guides/chatgpt/index.html", "Vostrel · ChatGPT guide"};
  const GuideWindowSpec claude{"memory-guide-claude", "guides/claude/index.html", "Vostrel · Claude guide"};
  const std::vector<Case> cases = {
      {"vostr://localhost/guides/chatgpt/index.html", chatgpt},
      {"vostr://localhost/guides/claude/index.html", claude},
      {"http://vostr.localhost/guides/chatgpt/index.html", std::nullopt},
      {"vostr://localhost:8080/guides/chatgpt/index.html", std::nullopt},
      {"vostr://localhost/guides/chatgpt/index.html?x=1", std::nullopt},
      {"vostr://localhost/guides/chatgpt/index.html?", std::nullopt},
      {"vostr://localhost/guides/chatgpt/index.html#top", std::nullopt},
      {"vostr://localhost/guides/chatgpt/", std::nullopt},
      {"https://vostr.localhost/guides/chatgpt/index.html", std::nullopt},
      {"http://127.0.0.1:5173/guides/chatgpt/index.html", std::nullopt},
      {"vostr://elsewhere/guides/chatgpt/index.html", std::nullopt},
      {"https://example.com/guides/claude/index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = common::parse_url(c.url);
    // Each address must be readable first, so that a nullopt below comes from the guide rule and
    // not from a failed parse.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(open_guide_window(*url), c.expected) << c.url;
  }
}

TEST(ShellWindows, WizardGuideRequestsBuildOnceThenBringForward) {
  WindowFixture f;
  create_shell_windows(*fresh_context(), *f.app, kPlan);
  const std::string guide = "vostr://localhost/guides/chatgpt/index.html";
  f.backend->request_new_window("wizard", guide);
  auto w = f.window("memory-guide-chatgpt");
  EXPECT_EQ(w.desc.url, guide);
  EXPECT_EQ(w.desc.title, "Vostrel · ChatGPT guide");
  EXPECT_EQ(w.desc.inner_size, (LogicalSize{840, 700}));
  EXPECT_FALSE(w.desc.position.has_value());

  // Loading and then minimizing puts the guide in the state where a second request has the most to
  // do: restore it, show it and focus it.
  f.backend->load_page("memory-guide-chatgpt", guide);
  f.backend->minimize("memory-guide-chatgpt");
  f.backend->request_new_window("wizard", guide);
  // `w` is a copy taken before the second request, so the window has to be read again to see its
  // new state.
  w = f.window("memory-guide-chatgpt");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  std::vector<std::string> tail(w.operations.end() - 3, w.operations.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"unminimize", "show", "focus"}));
  // One build line after two requests proves that the existing window was reused.
  EXPECT_EQ(count_of(f.log(), "memory-guide-chatgpt: window built in 0 ms"), 1u);

  // Outside pages and other guide-like addresses build nothing.
  for (const char* url : {"https://example.com/", "vostr://localhost/guides/claude/index.html#x"}) {
    f.backend->request_new_window("wizard", url);
  }
  EXPECT_FALSE(f.backend->window("memory-guide-claude").has_value());
  // Three fallbacks: main, wizard and the ChatGPT guide. The refused addresses added none.
  f.advance(4s, 3, 3);
}

TEST(ShellWindows, RestartTaskRestartsWithoutTheExitEvent) {
  // The fixture's callbacks hold these two variables by reference, so they are declared before it
  // and outlive it.
  std::vector<std::string> exec_argv;
  bool exit_seen = false;
  WindowFixture f(
      [&](platform::app::App&, platform::app::RunEvent& event) {
        exit_seen |= std::holds_alternative<platform::app::Exit>(event);
      },
      [&](platform::app::AppBuilder& b) {
        // Takes the place of the real exec, so the restart only records its arguments and the test
        // process goes on. A non-empty `argv` later proves that the restart got this far.
        b.restart_exec([&](const std::vector<std::string>& argv) { exec_argv = argv; });
      });
  restart_app_task(*f.app);
  EXPECT_FALSE(exec_argv.empty());
  EXPECT_FALSE(exit_seen);
}

}  // namespace
}  // namespace vostrel::shell
