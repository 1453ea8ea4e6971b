// The one start sequence: the context body on its own thread, the context handed back with the
// built application, the application's own step before the build, and the one way a failed
// context ends the process.
#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/panic.hpp"
#include "context/app_start.hpp"
#include "platform/app/headless.hpp"

namespace vostrel::context {
namespace {

namespace app = platform::app;

// Runs the body and returns the message of the panic it raised. The texts in brackets stand for a
// panic without a message and for no panic at all, so a plain text comparison shows which
// happened. Exceptions of other types pass through.
std::string panic_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const common::Panic& p) {
    return p.info().message.value_or("(no message)");
  }
  return "(no panic)";
}

// Uses EXPECT because the ASSERT macros need a function that returns void. If the store is not
// found, the failure is recorded and an empty store is used, so the test still runs on.
ContextStart fixture_start() {
  auto store = store_by_name("fixture");
  EXPECT_TRUE(store);
  return ContextStart{.store = store.value_or(AssetStore{}), .build_failed_text = "failed to build the test"};
}

TEST(AppStart, BuildsTheContextOnItsOwnThreadAndHandsItBack) {
  // Filled in by the context thread and read by the test without a lock. That works because
  // start_application hands back the finished context, so the body has ended by then.
  struct Seen {
    std::thread::id thread{};
    std::string name;
    std::size_t stack = 0;
    std::vector<std::string> steps;
  } seen;
  ContextStart start = fixture_start();
  start.build = [&seen](std::optional<ApplicationContext>& place, AssetStore store) {
    seen.thread = std::this_thread::get_id();
    // Linux keeps at most 15 characters of a thread name plus the closing NUL, which is why the
    // name expected below stops at "generated conte".
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.name = name;
    pthread_attr_t attr;
    // This call reads the attributes of the running thread and not the defaults. If it fails, the
    // stack size stays 0 and the lower bound below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen.stack);
      pthread_attr_destroy(&attr);
    }
    seen.steps.push_back("context");
    run_shell_context_build(place, store);
    // Changed after the normal build, so finding this name later proves that the body's own
    // context reached both with_context and the caller.
    place->config.product_name = "made by the body";
  };
  start.with_context = [&seen](const ApplicationContext& ctx, app::AppBuilder& builder) {
    seen.steps.push_back("with context: " + ctx.config.product_name.value_or(""));
    // Setup is only registered here. It runs when the application starts, so the list compared
    // right after start_application does not have it yet.
    builder.setup([&seen](app::App&) -> std::expected<void, std::string> {
      seen.steps.push_back("setup");
      return {};
    });
  };
  // The test keeps its own share of the backend so that it can ask for a page after the
  // application has been built on it.
  auto backend = std::make_shared<app::HeadlessBackend>();
  StartedApplication started = start_application(app::AppBuilder{}, backend, std::move(start));

  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.name, "generated conte");
  EXPECT_GE(seen.stack, kContextThreadStack);
  // The system may report somewhat more than was asked for, so the upper bound leaves a margin of
  // just under 64 KiB.
  EXPECT_LT(seen.stack, kContextThreadStack + 64u * 1024u) << seen.stack;
  EXPECT_EQ(started.context.config.product_name, "made by the body");
  EXPECT_EQ(seen.steps, (std::vector<std::string>{"context", "with context: made by the body"}));
  // The builder the application's step changed is the one built.
  started.app.start({});
  EXPECT_EQ(seen.steps.back(), "setup");
  EXPECT_EQ(backend->fetch_page("/wizard.html").status, 200);
}

// A panic, another exception and a body that returns with the place still empty must all look the
// same from outside: one exit code, one message, and no call of the application's own step.
TEST(AppStart, AFailedContextEndsOnceThroughTheEndingWithOneLine) {
  const struct {
    const char* name;
    ContextBuild body;
  } cases[] = {
      {"panics", [](std::optional<ApplicationContext>&, AssetStore) { common::panic("broken"); }},
      {"throws", [](std::optional<ApplicationContext>&, AssetStore) { throw std::runtime_error("x"); }},
      {"leaves no context", [](std::optional<ApplicationContext>&, AssetStore) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> endings;
    bool reached_the_application = false;
    ContextStart start = fixture_start();
    start.build = c.body;
    // This ending only records the code and returns, so control comes back to start_application,
    // which then panics in the caller; panic_text catches that. Comparing the whole vector shows
    // the ending ran exactly once.
    start.end_process = [&endings](int code) { endings.push_back(code); };
    start.with_context = [&](const ApplicationContext&, app::AppBuilder&) { reached_the_application = true; };
    ::testing::internal::CaptureStderr();
    const std::string text = panic_text([&] {
      (void)start_application(app::AppBuilder{}, std::make_shared<app::HeadlessBackend>(), std::move(start));
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(endings, std::vector<int>{kContextPanicExitCode});
    EXPECT_EQ(text, kMsgContextPanicked);
    EXPECT_NE(err.find(std::string(kMsgContextPanicked) + "\n"), std::string::npos) << err;
    EXPECT_FALSE(reached_the_application);
  }
}

TEST(AppStartDeathTest, WithoutAnEndingAFailedContextEndsTheProcessWith101) {
  // The threadsafe style runs the test program afresh for the child instead of relying on a bare
  // fork, which matters because threads are involved here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No end_process is set, so the default ending really exits. The code and the text are spelled
  // out instead of using the constants, so a change to either constant is noticed.
  EXPECT_EXIT(
      {
        ContextStart start = fixture_start();
        start.build = [](std::optional<ApplicationContext>&, AssetStore) { common::panic("broken"); };
        (void)start_application(app::AppBuilder{}, std::make_shared<app::HeadlessBackend>(), std::move(start));
      },
      ::testing::ExitedWithCode(101), "the generated application context panicked during creation\n");
}

TEST(AppStart, AnApplicationThatDoesNotBuildPanicsWithItsOwnText) {
  ContextStart start = fixture_start();
  app::AppBuilder builder;
  app::Plugin broken;
  broken.name = "broken";
  // The context builds normally in this test; the plugin's refusal makes the application fail in
  // the later step.
  broken.setup = [](app::App&) -> std::expected<void, std::string> { return std::unexpected("no"); };
  builder.plugin(std::move(broken));
  const std::string text = panic_text(
      [&] { (void)start_application(std::move(builder), std::make_shared<app::HeadlessBackend>(), std::move(start)); });
  // The prefix is the build_failed_text from fixture_start. What follows the colon is left open.
  EXPECT_TRUE(text.starts_with("failed to build the test: ")) << text;
}

}  // namespace
}  // namespace vostrel::context
