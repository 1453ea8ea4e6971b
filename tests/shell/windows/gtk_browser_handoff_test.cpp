// The browser hand-off in a real window: the wizard's page opens a sign-in link, the web view opens
// no window, and the stand-in opener receives the address as its one argument.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "common/json.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/browser_handoff.hpp"
#include "shell/windows/nav_guards.hpp"
#include "shell/windows/shell_windows.hpp"
#include "support/gtk_loop.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_dir.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

using namespace std::chrono_literals;
using platform::app::App;

// A sign-in whose "prompt" value (not examined by the rules) is full of what a shell would act on.
const std::string kSignIn =
    "https://accounts.google.com/o/oauth2/v2/auth?client_id=abc.apps&response_type=code&state=s1"
    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcallback&scope=openid+email&code_challenge_method=S256"
    "&code_challenge=c1&prompt=$(touch${IFS}pwned);`id`|cat;x'y";

TEST(GtkBrowserHandoff, AWizardLinkReachesTheOpenerAsOneArgument) {
  vostrel::test::TempDir dir("gtk-handoff");
  vostrel::test::RecordingOpener opener;
  auto backend = std::make_shared<platform::app::GtkBackend>(platform::app::GtkBackendOptions{.icon_dir = dir.path()});
  platform::app::AppBuilder builder;
  window_core::page_record_plugin(builder);
  builder.page_server([](std::string_view) {
    return platform::app::PageResponse{.status = 200,
                                       .content_type = "text/html",
                                       .headers = {},
                                       .body = "<!doctype html><html><body>setup</body></html>"};
  });
  std::optional<std::vector<std::vector<std::string>>> calls;
  std::vector<std::string> labels_after;
  // The shell's context, whose browser opener is the recording one.
  auto context = make_shell_context(std::make_shared<ShellState>(), {.browser_opener = opener.program()}).value();
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    app.post_to_main_thread([app, context, &calls, &labels_after, &opener]() mutable {
      create_shell_windows(*context, app, WindowPlan{"", "", true});
      ASSERT_TRUE(vostrel::test::wait_for([&] { return window_core::window_loaded_url(app, "wizard").has_value(); }))
          << "the wizard's page never loaded";
      ASSERT_TRUE(app.window("wizard")->eval("window.open(" + common::Json(kSignIn).dump() + ", '_blank');"));
      auto waiting = std::async(std::launch::async, [&opener] {
        auto seen = opener.wait_for_calls(1, 30s);
        g_main_context_wakeup(nullptr);
        return seen;
      });
      vostrel::test::wait_for([&] { return waiting.wait_for(0s) == std::future_status::ready; }, 40000);
      calls = waiting.get();
      labels_after = app.window_labels();
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(backend);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run_return({}), 0);

  ASSERT_TRUE(calls) << "the opener was never started";
  const auto parsed = common::parse_url(kSignIn);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*calls, (std::vector<std::vector<std::string>>{{parsed->href}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_EQ(labels_after, (std::vector<std::string>{"main", "mic-indicator", "wizard"})) << "no window was opened";
}

}  // namespace
}  // namespace vostrel::shell
