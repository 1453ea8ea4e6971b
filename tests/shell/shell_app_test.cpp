// The shell application's build on the headless backend: the plugin chain, the context thread, the
// texts and exit codes of its failures, the setup hook and second starts (in-process and as a real
// second program).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/panic.hpp"
#include "context/application_context.hpp"
#include "platform/app/headless.hpp"
#include "platform/app/single_instance.hpp"
#include "shell/shell_app.hpp"
#include "shell/worker_threads.hpp"
#include "support/temp_dir.hpp"
#include "update/updater/component.hpp"
#include "window_core/window_registry.hpp"

namespace vostrel::shell {
namespace {

namespace app = platform::app;
using namespace std::chrono_literals;
using test::TempDir;

// Binds to port 0 on the loopback address, which makes the kernel choose a free port, and reads
// the choice back with getsockname. The socket is closed before returning, so the port is unheld
// when the setup step probes it. A failure is recorded against the running test, but the function
// still returns.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    ADD_FAILURE() << "no free loopback port";
  ::close(fd);
  return ntohs(address.sin_port);
}

// Everything one shell application of a test needs, in folders of its own.
struct Harness {
  // Declared first and so destroyed last, after the backend and the lists that the hooks write to.
  TempDir root{"vostrel-shell-app"};
  std::shared_ptr<app::HeadlessBackend> backend = std::make_shared<app::HeadlessBackend>();
  std::atomic<int> setup_runs{0};
  // A default id matches no running thread, so the comparison with the test's own thread cannot
  // succeed unless setup has run.
  std::thread::id setup_thread{};
  std::vector<int> exit_codes;
  std::vector<std::string> notes;
  std::vector<std::string> workers;  // the setup step's workers, as named to the start hook

  // No "runtime" folder is made: the runtime check in options() compares paths only and never
  // looks on the disk.
  Harness() {
    std::filesystem::create_directories(root / "run");
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "home");
  }

  // The hooks capture `this`, so the harness must stay in place and outlive each application built
  // from its options. Callers may replace single fields before building; every call also picks a
  // port anew.
  ShellAppOptions options() {
    ShellAppOptions o;
    o.backend = backend;
    // The single-instance guard lives in the harness's own folder, so tests neither meet each
    // other's guard nor that of a shell running on the machine. Tests that want a collision point
    // a second start at this same folder.
    o.instance.dir = root / "run";
    // Exit codes are collected instead of ending the process, so code after a hand-over keeps
    // running and the test can examine both.
    o.exit_process = [this](int code) { exit_codes.push_back(code); };
    // The check accepts exactly root/runtime, and the second callback reports success without
    // doing anything. The setup outcome later carries both as `recheck` and `mark`.
    o.setup_inputs = SetupInputs{root / "runtime", [this](const common::Path& r) { return r == root / "runtime"; },
                                 []() -> common::IoResult<void> { return {}; }};
    // Asking for the data folder doubles as the probe for setup: it counts the call and notes the
    // thread. `setup_runs` is therefore the number of times this function was called.
    o.setup_environment.app_data_dir = [this]() -> std::expected<common::Path, std::string> {
      ++setup_runs;
      setup_thread = std::this_thread::get_id();
      return root / "data";
    };
    o.setup_environment.profile_dir = [this]() -> std::optional<common::Path> { return root / "home"; };
    o.setup_environment.setup_service_port = free_loopback_port();
    o.setup_environment.print_to_stderr = [this](std::string_view text) { notes.emplace_back(text); };
    // The setup step's five workers are named, not started: these tests are about the application's
    // hooks, and a status watch building windows or a gate worker outliving the folder would race them.
    o.setup_environment.start_worker = [this](std::string_view which, WorkerBody) { workers.emplace_back(which); };
    return o;
  }
};

// Turns a panic into text that can be compared. The two bracketed results keep "did not panic" and
// "panicked without a message" apart from real messages. Other exception types are not caught and
// fail the test by themselves.
std::string panic_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const common::Panic& p) {
    return p.info().message.value_or("(no message)");
  }
  return "(no panic)";
}

// Runs the backend's loop on the calling thread until the condition holds, for at most ten
// seconds. The condition is tested after each pump, so work that is already queued gets through in
// the first round. The steady clock keeps the limit independent of changes to the system time.
bool pump_until(app::HeadlessBackend& backend, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    backend.pump();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

TEST(ShellAppPlugins, ChainIsPageRecordThenTheGuardThenTheUpdater) {
  Harness h;
  // The slot is still empty when the first chain is made, which is enough for reading the names.
  // It is filled with a real updater plugin before the loop below adds any step to a builder.
  auto slot = std::make_shared<std::optional<app::Plugin>>();
  const auto chain = shell_plugin_chain(h.options(), slot, std::make_shared<std::shared_ptr<const SetupOutcome>>());
  std::vector<std::string> names;
  for (const auto& step : chain) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string>{"page-record", "single-instance", "updater"}));

  std::optional<context::ApplicationContext> ctx;
  context::run_shell_context_build(ctx, context::embedded_pages());
  ASSERT_TRUE(ctx);
  auto updater = make_updater_plugin(*ctx);
  ASSERT_TRUE(updater) << updater.error();
  EXPECT_EQ(updater->name, "updater");
  *slot = *updater;

  // Each position of the chain installs what its name says, on an application of its own.
  const struct {
    std::string name;
    std::function<void(Harness&, app::App&)> check;
  } positions[] = {
      {"page-record",
       [](Harness& hh, app::App& application) {
         // The window is created on a.html and then loads b.html. Reading back /b.html shows that
         // the record follows later page loads and is not just the address given at creation.
         ASSERT_TRUE(application.create_window({.label = "chain-page", .url = app::own_page_url("a.html")}));
         ASSERT_TRUE(hh.backend->load_page("chain-page", app::own_page_url("b.html")));
         auto loaded = window_core::window_loaded_url(application, "chain-page");
         ASSERT_TRUE(loaded);
         EXPECT_EQ(loaded->pathname, "/b.html");
       }},
      {"single-instance",
       [](Harness& hh, app::App&) {
         // Acquiring the same folder again yields HandedOver only if the application under test
         // already holds the guard, so the type of the answer is the proof.
         auto again = app::acquire_single_instance({.dir = hh.root / "run"}, {"again"}, "/", {});
         ASSERT_TRUE(again) << again.error();
         EXPECT_TRUE(std::holds_alternative<app::HandedOver>(*again)) << "the guard is held";
       }},
      {"updater",
       [](Harness&, app::App& application) {
         EXPECT_NE(application.try_state<update::updater::UpdaterHost>(), nullptr);
       }},
  };
  // Must stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(std::size(positions), chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    SCOPED_TRACE(positions[i].name);
    EXPECT_EQ(chain[i].name, positions[i].name);
    // A harness of its own gives each position an unused guard folder and a fresh backend. Only
    // step i goes into the builder, so what the check finds cannot have come from another step of
    // the chain.
    Harness hh;
    auto own_chain = shell_plugin_chain(hh.options(), slot, std::make_shared<std::shared_ptr<const SetupOutcome>>());
    app::AppBuilder builder;
    own_chain[i].add(builder);
    auto built = builder.build(hh.backend);
    ASSERT_TRUE(built) << built.error();
    built->start({});
    positions[i].check(hh, *built);
  }
}

TEST(ShellAppPlugins, BuiltApplicationCarriesAllThreeAndTheContext) {
  Harness h;
  ShellApp application_shell = build_shell_app(h.options());
  app::App application = application_shell.app;
  application.start(application_shell.on_run_event);
  EXPECT_NE(application.try_state<update::updater::UpdaterHost>(), nullptr);
  // An empty list means that the guard was acquired: a start that had handed over would have left
  // a 0 here.
  EXPECT_TRUE(h.exit_codes.empty());
  // The page server is the context's store.
  const app::PageResponse page = h.backend->fetch_page("/loading.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(h.backend->fetch_page("/no-such-page.html").status, 500);
  // A page command outside the grant is refused by the context's permission check.
  ASSERT_TRUE(application.create_window({.label = "wizard", .url = app::own_page_url("wizard.html")}));
  auto reply = h.backend->invoke("wizard", "plugin:updater|check", app::Json::object());
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  auto answer = app::Json::parse(reply.get());
  // The default is true, so an answer without an "ok" field fails the check instead of passing for
  // a refusal.
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
}

TEST(ShellAppPlugins, UpdaterPluginIsMadeOnlyFromAReadableContextVersion) {
  std::optional<context::ApplicationContext> built;
  context::run_shell_context_build(built, context::embedded_pages());
  ASSERT_TRUE(built);
  const struct {
    const char* name;
    std::optional<std::string> version;
    bool makes;
  } cases[] = {
      {"the package version", built->config.version, true},
      {"no version", std::nullopt, false},
      {"not a version", "0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a copy, which keeps the version of `built` intact for the next case and
    // for the settings check below.
    context::ApplicationContext ctx = *built;
    ctx.config.version = c.version;
    auto plugin = make_updater_plugin(ctx);
    EXPECT_EQ(plugin.has_value(), c.makes);
    if (!plugin) {
      EXPECT_NE(plugin.error().find("is not a version"), std::string::npos) << plugin.error();
    }
  }
  // The updater reads its settings when the application is built: a context without them fails
  // the build with the updater's own error.
  context::ApplicationContext ctx = *built;
  ctx.config.plugin_settings.erase("updater");
  auto plugin = make_updater_plugin(ctx);
  // The plugin is still made, because making it looks at the version and not at the settings. The
  // missing settings come to light only when the builder runs.
  ASSERT_TRUE(plugin);
  Harness h;
  app::AppBuilder builder;
  builder.plugin(*plugin);
  EXPECT_FALSE(builder.build(h.backend));
}

// ---------------------------------------------------------------------------------------------

TEST(ShellAppContext, BuiltOnItsOwnThreadWithAnEightMiBStackAndAShortenedName) {
  Harness h;
  struct Seen {
    std::string name;
    std::size_t stack = 0;
    std::thread::id thread{};
  };
  // Shared ownership keeps the record valid for the lambda, which moves away with the options. Its
  // fields are plain, so reading them below relies on build_shell_app returning only after the
  // context thread has finished.
  auto seen = std::make_shared<Seen>();
  auto options = h.options();
  options.build_context = [seen](std::optional<context::ApplicationContext>& place, context::AssetStore store) {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen->name = name;
    pthread_attr_t attr;
    // Asks for the attributes of the running thread itself, not for those requested at its
    // creation. If the call fails, `stack` stays 0 and the lower bound below catches it.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen->stack);
      pthread_attr_destroy(&attr);
    }
    seen->thread = std::this_thread::get_id();
    // The real build still has to run, since build_shell_app ends the process when the place is
    // left without a context.
    context::run_shell_context_build(place, store);
  };
  ShellApp application_shell = build_shell_app(std::move(options));
  app::App application = application_shell.app;
  EXPECT_NE(seen->thread, std::this_thread::get_id());
  // Linux keeps at most 15 characters of a thread name plus the closing zero. Here "generated "
  // takes 10 and "conte" the other 5, and the next line pins that result as a literal.
  EXPECT_EQ(seen->name, std::string(context::kContextThreadName).substr(0, 15));
  EXPECT_EQ(seen->name, "generated conte");
  EXPECT_GE(seen->stack, 8u * 1024u * 1024u);
  // The stack must be at least 8,388,608 bytes and less than 8,454,144. The 64 KiB of slack allows
  // for a slightly larger stack than requested, but not for a different default size.
  EXPECT_LT(seen->stack, 8u * 1024u * 1024u + 64u * 1024u) << seen->stack;
}

TEST(ShellAppContextDeathTest, FailedContextCreationEndsWith101AndOneLine) {
  // In this style the child starts the test program afresh instead of continuing from a bare fork,
  // which matters because the body starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A panic, a foreign exception and a silent return without a context must look the same from
  // outside: exit code 101 and the same line on stderr.
  const struct {
    const char* name;
    ContextBuild body;
  } cases[] = {
      {"panics", [](std::optional<context::ApplicationContext>&, context::AssetStore) { common::panic("broken"); }},
      {"throws",
       [](std::optional<context::ApplicationContext>&, context::AssetStore) { throw std::runtime_error("x"); }},
      {"leaves no context", [](std::optional<context::ApplicationContext>&, context::AssetStore) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is created inside the statement and so belongs to the child. If build_shell_app
    // returned, the child would not exit with 101 and the case would fail.
    EXPECT_EXIT(
        {
          Harness h;
          auto options = h.options();
          options.build_context = c.body;
          (void)build_shell_app(std::move(options));
        },
        ::testing::ExitedWithCode(101), "the generated application context panicked during creation\n");
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Address space for just under the 8 MiB stack: the thread cannot start and the build panics.
[[noreturn]] void build_without_room_for_the_stack() {
  Harness h;
  // The options are made before the limit is set, because choosing the port and filling the hooks
  // need memory themselves.
  auto options = h.options();
  std::size_t pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  // The first number in statm is the program's total size in pages, so the limit is today's size
  // plus 4 MiB. With 10,000 pages of 4,096 bytes that is 40,960,000 + 4,194,304 = 45,154,304
  // bytes, and a new stack of 8,388,608 bytes does not fit.
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 4u * 1024u * 1024u;
  rlimit cap{};
  cap.rlim_cur = limit;
  cap.rlim_max = limit;
  ::setrlimit(RLIMIT_AS, &cap);
  const std::string text = panic_text([&] { (void)build_shell_app(std::move(options)); });
  // The panic is caught inside the child, so its text is printed for the death test to match. The
  // exit code adds the verdict: 7 for the expected beginning, 8 for anything else.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  ::_exit(text.starts_with("unable to create thread with 8MiB stack: ") ? 7 : 8);
}

TEST(ShellAppContextDeathTest, ThreadThatCannotStartPanicsWithTheStackText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit on address space holds for a whole process and its hard part is lowered too, so it
  // has to be set in a child that ends with it.
  EXPECT_EXIT(build_without_room_for_the_stack(), ::testing::ExitedWithCode(7),
              "unable to create thread with 8MiB stack: ");
}
#endif

TEST(ShellAppContext, FailedContextCreationEndsOnceThroughTheEnding) {
  Harness h;
  auto options = h.options();
  options.build_context = [](std::optional<context::ApplicationContext>&, context::AssetStore) {
    common::panic("broken");
  };
  std::vector<int> endings;
  // Replacing the ending keeps the process alive, so the code can be checked here without a child.
  // The list must equal exactly one 101: a second call of the ending would fail the test as well.
  options.end_after_context_panic = [&endings](int code) { endings.push_back(code); };
  ::testing::internal::CaptureStderr();
  (void)panic_text([&] { (void)build_shell_app(std::move(options)); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(endings, std::vector<int>{101});
  EXPECT_NE(err.find("the generated application context panicked during creation\n"), std::string::npos) << err;
  EXPECT_EQ(h.setup_runs, 0) << "nothing of the shell runs before the loop";
}

// ---------------------------------------------------------------------------------------------

TEST(ShellAppBuild, ApplicationThatDoesNotBuildPanicsWithTheShellText) {
  Harness h;
  ShellApp first_shell = build_shell_app(h.options());
  app::App first = first_shell.app;
  first.start(first_shell.on_run_event);
  // A second application against the same guard hands over and does not build.
  Harness second;
  auto options = second.options();
  // Only the guard folder is shared with the first application. The second harness keeps its own
  // exit codes and setup counter, so the results below belong to the second start alone.
  options.instance.dir = h.root / "run";
  const std::string text = panic_text([&] { (void)build_shell_app(std::move(options)); });
  EXPECT_TRUE(text.starts_with("failed to build the Vostrel shell: ")) << text;
  // A hand-over asks for exit code 0. As the harness only records it, the build goes on to its
  // panic, and the test sees the code and the text together.
  EXPECT_EQ(second.exit_codes, std::vector<int>{0});
  EXPECT_EQ(second.setup_runs, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(ShellAppSetupHook, RunsOnceOnTheLoopThreadWhenTheLoopIsReady) {
  Harness h;
  ShellApp application_shell = build_shell_app(h.options());
  app::App application = application_shell.app;
  EXPECT_EQ(h.setup_runs, 0) << "nothing runs before the loop";
  // The holder exists as soon as the application is built, but stays empty until the setup step
  // has finished inside start().
  EXPECT_EQ(*application_shell.outcome, nullptr);
  application.start(application_shell.on_run_event);
  // Checked without pumping: start() runs the setup step before it returns.
  EXPECT_EQ(h.setup_runs, 1);
  // The step's outcome stays with the application's handlers: the plan, the port probe, the two
  // runtime-check callbacks as the entry handed them and the context over the shell state.
  auto outcome = *application_shell.outcome;
  ASSERT_NE(outcome, nullptr);
  ASSERT_NE(outcome->context, nullptr);
  EXPECT_EQ(outcome->context->state->update_road, outcome->update_road);
  EXPECT_EQ(outcome->product_root, h.root / "runtime");
  EXPECT_EQ(outcome->paths.data_dir, h.root / "data");
  EXPECT_TRUE(outcome->plan.show_wizard);
  EXPECT_FALSE(outcome->plan.wizard_init_script.empty());
  // The harness handed in a port that it had just found free, so the probe at the start must
  // report it as not held.
  EXPECT_FALSE(outcome->port_held_at_start);
  // Both callbacks must be present before one is called. `recheck` then answers through the
  // harness's comparison: false for root/elsewhere, true for root/runtime.
  ASSERT_TRUE(outcome->recheck && outcome->mark);
  EXPECT_FALSE(outcome->recheck(h.root / "elsewhere"));
  EXPECT_TRUE(outcome->recheck(h.root / "runtime"));
  EXPECT_EQ(h.setup_thread, std::this_thread::get_id());
  // Later loop work and events do not run it again.
  std::atomic<int> posted{0};
  std::thread worker([&] { application.post_to_main_thread([&] { ++posted; }); });
  // After the join the work is certainly queued, so the wait below depends on the loop alone. The
  // count can rise only when this thread pumps.
  worker.join();
  ASSERT_TRUE(pump_until(*h.backend, [&] { return posted == 1; }));
  application.deliver_second_start({"again"}, "/");
  h.backend->pump();
  EXPECT_EQ(h.setup_runs, 1);
  // Compares the pointers, so even an equal outcome built a second time would fail.
  EXPECT_EQ(*application_shell.outcome, outcome) << "made once";
  EXPECT_EQ(h.workers, (std::vector<std::string>(kWorkerStartOrder.begin(), kWorkerStartOrder.end())))
      << "the workers start once, in their order";
  // The setup step builds no window.
  EXPECT_TRUE(h.backend->windows().empty());
}

TEST(ShellAppSetupHook, AnErrorOfTheStepPanicsWithFailedToSetupApp) {
  // The row number is also the order of the draws: wizard secret, UI secret, quick-unlock key. A
  // reordering in the setup step shows up as the wrong text for a row.
  const struct {
    int failing_call;
    std::string text;
  } cases[] = {
      {1, "Failed to setup app: no secure random source for the wizard secret: source closed"},
      {2, "Failed to setup app: no secure random source for the UI secret: source closed"},
      {3, "Failed to setup app: no secure random source for the quick-unlock key: source closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_call);
    Harness h;
    auto options = h.options();
    // The counter is shared because the hook may be copied on its way into the application; the
    // copies and the test must see the same number.
    auto calls = std::make_shared<int>(0);
    options.setup_environment.random_source =
        [calls, failing = c.failing_call](std::size_t n) -> std::expected<std::string, std::string> {
      // With failing_call 2, the first call returns n bytes, the second returns the error, and the
      // counter must still read 2 at the end.
      if (++*calls == failing) return std::unexpected(std::string("source closed"));
      return std::string(n, '\x5a');
    };
    ShellApp application_shell = build_shell_app(std::move(options));
    app::App application = application_shell.app;
    // The panic comes out of start() and not out of the build, because the setup step runs only
    // once the loop is ready.
    EXPECT_EQ(panic_text([&] { application.start(application_shell.on_run_event); }), c.text);
    EXPECT_EQ(*calls, c.failing_call) << "nothing after the failing step runs";
    // A failed step publishes no outcome, so handlers that look at the holder find null and not a
    // half-made result.
    EXPECT_EQ(*application_shell.outcome, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ShellAppSecondStart, ReachesTheShellCallbackWhichBringsMainForward) {
  Harness h;
  ShellApp application_shell = build_shell_app(h.options());
  app::App application = application_shell.app;
  application.start(application_shell.on_run_event);
  // Without a `main` window a second start changes nothing.
  application.deliver_second_start({"vostrel"}, "/");
  h.backend->pump();
  EXPECT_TRUE(h.backend->windows().empty());

  // Main starts hidden and is then minimized, so the second start has to undo both before the
  // window can be seen.
  ASSERT_TRUE(application.create_window({.label = "main", .url = app::own_page_url("loading.html"), .visible = false}));
  h.backend->minimize("main");
  application.deliver_second_start({"vostrel", "--whatever"}, "/tmp");
  h.backend->pump();
  auto main = h.backend->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  const auto& ops = main->operations;
  // Gives the position of an operation's first occurrence, or the length of the list when it is
  // missing. The last check rules out a missing focus, and the strict order of the other two then
  // proves that unminimize and show are present as well.
  auto at = [&](const char* op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
  EXPECT_LT(at("unminimize"), at("show"));
  EXPECT_LT(at("show"), at("focus"));
  EXPECT_LT(at("focus"), static_cast<long>(ops.size()));
}

TEST(ShellAppSecondStart, SecondProgramEndsWithZeroWhileTheFirstRuns) {
  Harness h;
  ShellApp application_shell = build_shell_app(h.options());
  app::App application = application_shell.app;
  application.start(application_shell.on_run_event);
  ASSERT_TRUE(application.create_window({.label = "main", .url = app::own_page_url("loading.html"), .visible = false}));

  TempDir other_data;
  std::string output;
  // The second program gets the first one's guard folder but a data folder of its own. This thread
  // does not pump while it waits, so the other program must be able to end without the first one's
  // loop handling the message.
  const int status = test::run_shell("'" + test::built_file(SHELL_START_PROBE) + "' '" + (h.root / "run").string() +
                                         "' '" + other_data.path().string() + "'",
                                     &output);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output.find("built"), std::string::npos) << "the second start ended before its application was built";
  // Its setup never ran: nothing was made in its app-data folder.
  EXPECT_TRUE(std::filesystem::is_empty(other_data.path()));
  // The hand-over comes from another process and takes effect only in this loop, so the backend is
  // pumped until the hidden main window shows.
  ASSERT_TRUE(pump_until(*h.backend, [&] {
    auto main = h.backend->window("main");
    return main && main->visible;
  })) << "the running instance brings main forward";
}

// ---------------------------------------------------------------------------------------------

TEST(ShellRunEvents, CloseRequestsHideTheWindowAndKeepItsRecord) {
  Harness h;
  ShellApp application_shell = build_shell_app(h.options());
  app::App application = application_shell.app;
  application.start(application_shell.on_run_event);
  for (const char* label : {"main", "wizard", "mic-indicator"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(application.create_window({.label = label, .url = app::own_page_url("loading.html")}));
    // Loading a page gives the window a loaded address, so the close is tried on a window in use
    // and not on one just created.
    ASSERT_TRUE(h.backend->load_page(label, app::own_page_url("loading.html")));
    EXPECT_FALSE(h.backend->request_close(label)) << "never destroyed";
    auto window = h.backend->window(label);
    ASSERT_TRUE(window);
    // Hidden but not destroyed is the state later code depends on: the same window can be shown
    // again, and its record can still be looked up by label.
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(window->destroyed);
    EXPECT_TRUE(window_core::window_record(application, label)) << "the record stays";
  }
}

}  // namespace
}  // namespace vostrel::shell
