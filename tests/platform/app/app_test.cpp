// The framework on the headless backend: run events, the loop thread, windows, tray, state,
// exit and restart, and the threads the application owns.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/clock.hpp"
#include "common/panic.hpp"
#include "platform/app/app.hpp"
#include "platform/app/headless.hpp"
#include "platform/app/single_instance.hpp"

namespace vostrel::platform::app {
namespace {

using namespace std::chrono_literals;

// The longest a test waits for a future before it fails. A passing run doesn't spend this time, as
// wait_for returns once the value is set.
constexpr auto kPatience = 10s;

// The backend is shared with the application and held here as well, so a test can still pump it
// and read its records after the application has gone.
struct Fixture {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
};

// An App is a handle: copies of the returned value reach the same application, which is how a test
// calls exit on one copy while another runs the loop.
App build(Fixture& f, AppBuilder builder = {}) {
  auto app = builder.build(f.backend);
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
  return *app;
}

// Runs the loop on its own thread, like the first thread of the program.
struct LoopThread {
  // Carries the result of run_return to the test. It is declared before the thread, so it is
  // destroyed after it, and its future can be taken only once.
  std::promise<int> code;
  std::thread thread;
  LoopThread(App app, RunEventHandler handler) {
    thread = std::thread(
        [this, app, handler = std::move(handler)]() mutable { code.set_value(app.run_return(std::move(handler))); });
  }
  // A std::thread destroyed while joinable ends the process, so an ASSERT that leaves the test
  // early needs this join. The join returns only when the loop ends, so something must have asked
  // the application to exit.
  ~LoopThread() {
    if (thread.joinable()) thread.join();
  }
};

TEST(AppLoop, SetupRunsOnceOnTheLoopThreadBeforeReady) {
  Fixture f;
  std::atomic<int> setups = 0;
  std::thread::id setup_thread;
  std::vector<std::string> order;
  AppBuilder builder;
  // The builder only stores this function. It runs on the thread that later runs the loop, which
  // the last check proves by comparing its id with that of the test's thread.
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    ++setups;
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.on_main_thread());
    order.push_back("setup");
    return {};
  });
  App app = build(f, std::move(builder));
  std::promise<std::thread::id> ready;
  int readies = 0;
  LoopThread loop(app, [&](App& a, RunEvent& event) {
    if (std::holds_alternative<Ready>(event)) {
      ++readies;
      order.push_back("ready");
      ready.set_value(std::this_thread::get_id());
      // An exit asked for inside the handler ends the loop, and its code comes back as the result
      // of run_return, here 3.
      a.exit(3);
    }
  });
  auto code = loop.code.get_future();
  ASSERT_EQ(code.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(code.get(), 3);
  // Joined before the checks because the order and the count of readies are plain variables that
  // the loop's thread writes.
  loop.thread.join();
  EXPECT_EQ(setups.load(), 1);
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready"}));
  EXPECT_EQ(setup_thread, ready.get_future().get());
  EXPECT_NE(setup_thread, std::this_thread::get_id());
}

TEST(AppLoop, SetupErrorPanicsWithItsText) {
  Fixture f;
  AppBuilder builder;
  builder.setup(
      [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no product root")); });
  App app = build(f, std::move(builder));
  // The panic hook belongs to the whole process. An empty one keeps the expected panic quiet, and
  // the saved one is put back below for the tests that follow.
  auto saved = common::take_panic_hook();
  common::set_panic_hook([](const common::PanicInfo&) {});
  try {
    // The setup function runs inside start, on this thread, so its error arrives here as a Panic
    // exception that carries the error text behind a fixed prefix.
    app.start({});
    ADD_FAILURE() << "setup error did not panic";
  } catch (const common::Panic& panic) {
    EXPECT_NE(std::string(panic.what()).find("Failed to setup app: no product root"), std::string::npos)
        << panic.what();
  }
  common::set_panic_hook(std::move(saved));
}

TEST(AppLoop, PostsReachTheLoopAndRunAtOnceOnIt) {
  Fixture f;
  App app = build(f);
  std::vector<std::string> ran;
  // Before the loop starts a post waits for it.
  ASSERT_TRUE(app.post_to_main_thread([&] { ran.push_back("early"); }));
  EXPECT_TRUE(ran.empty());
  // From here on this thread counts as the loop thread, without a loop of its own: the queue moves
  // only when the test calls pump.
  app.start({});
  f.backend->pump();
  EXPECT_EQ(ran, (std::vector<std::string>{"early"}));

  // On the loop thread: at once, before post_to_main_thread returns.
  ASSERT_TRUE(app.post_to_main_thread([&] { ran.push_back("inline"); }));
  EXPECT_EQ(ran.back(), "inline");

  // From a worker: queued for the loop and run there.
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_FALSE(app.on_main_thread());
    EXPECT_TRUE(app.post_to_main_thread([&] {
      ran.push_back("worker");
      ran_on = std::this_thread::get_id();
    }));
  });
  worker.join();
  // The worker has ended and its post was accepted, yet the last entry is still "inline": accepted
  // means queued, not run.
  EXPECT_EQ(ran.back(), "inline");
  // pump runs what is queued on the calling thread and returns how many tasks it took, here the
  // worker's one.
  EXPECT_EQ(f.backend->pump(), 1u);
  EXPECT_EQ(ran.back(), "worker");
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  app.exit(0);
  // Once the application has exited, a post is refused with false instead of being left in a queue
  // that nobody empties.
  EXPECT_FALSE(app.post_to_main_thread([] {}));
}

// A task posted with the application in hand: queued, it does not keep the application alive;
// a task whose application is gone by its turn does not run, and a poster made from an
// application that is gone posts nothing.
TEST(AppLoop, TasksPostedToTheAppDoNotKeepItAlive) {
  // An empty type whose only use is its lifetime: the application holds the one shared pointer to
  // it, so the weak pointer expires exactly when the application lets its state go.
  struct Marker {};
  Fixture f;
  std::vector<std::string> ran;
  std::weak_ptr<Marker> alive;
  std::function<bool(std::function<void(App&)>)> poster;
  {
    App app = build(f);
    auto marker = std::make_shared<Marker>();
    alive = marker;
    // Moved and not copied, since a pointer left in this block would keep the marker alive and say
    // nothing about the application.
    app.manage(std::move(marker));
    app.start({});
    // Taken while the application lives and kept outside the block, to be called again after the
    // application has gone.
    poster = app.app_poster();

    // On the loop thread at once; from a worker, queued and run on the loop with the application.
    ASSERT_TRUE(app.post_to_app([&](App& a) { ran.push_back(a.try_state<Marker>() ? "inline" : "no state"); }));
    std::thread worker(
        [&] { EXPECT_TRUE(poster([&](App& a) { ran.push_back(a.on_main_thread() ? "worker" : "off the loop"); })); });
    worker.join();
    EXPECT_EQ(f.backend->pump(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"inline", "worker"}));

    // Queued by a worker and deliberately not pumped before the block ends, so the task is still
    // waiting when the last handle goes.
    std::thread late([&] { EXPECT_TRUE(app.post_to_app([&](App&) { ran.push_back("late"); })); });
    late.join();
  }
  // The queued task held no handle: the application is gone, and its task finds nothing to run.
  EXPECT_TRUE(alive.expired());
  // The entry is still in the backend's queue and counts as 1, but the function inside it doesn't
  // run: the list stays at two entries.
  EXPECT_EQ(f.backend->pump(), 1u);
  EXPECT_EQ(ran.size(), 2u);
  // The poster sees that its application is gone, returns false and queues nothing, so the next
  // pump takes 0 tasks, unlike the 1 above.
  EXPECT_FALSE(poster([&](App&) { ran.push_back("after"); }));
  EXPECT_EQ(f.backend->pump(), 0u);
  EXPECT_EQ(ran.size(), 2u);
}

TEST(AppLoop, WorkerAsksVisibilityWhileTheLoopRuns) {
  Fixture f;
  AppBuilder builder;
  // The windows are made in the setup function because that runs on the loop thread, where
  // create_window is allowed.
  builder.setup([](App& app) -> std::expected<void, std::string> {
    auto made = app.create_window({.label = "main", .url = own_page_url("loading.html"), .visible = false});
    if (!made) return std::unexpected(made.error());
    made = app.create_window({.label = "wizard", .url = own_page_url("wizard.html")});
    if (!made) return std::unexpected(made.error());
    return {};
  });
  App app = build(f, std::move(builder));
  std::promise<void> ready;
  LoopThread loop(app, [&](App&, RunEvent& event) {
    if (std::holds_alternative<Ready>(event)) ready.set_value();
  });
  // Ready comes after setup, so both windows exist once this wait is over, and the questions below
  // find a running loop to answer them.
  ASSERT_EQ(ready.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(app.window_is_visible("main"), (std::expected<bool, std::string>(false)));
  EXPECT_EQ(app.window_is_visible("wizard"), (std::expected<bool, std::string>(true)));
  // A label without a window counts as not visible and is no error. That differs from the end of
  // this test, where the loop is gone and the question itself fails.
  EXPECT_EQ(app.window_is_visible("absent"), (std::expected<bool, std::string>(false)));
  f.backend->minimize("wizard");
  EXPECT_EQ(app.window_is_minimized("wizard"), (std::expected<bool, std::string>(true)));
  // A worker cannot build windows; it posts.
  EXPECT_FALSE(app.create_window({.label = "late"}).has_value());
  // The lookup of a window handle is refused off the loop thread as well, while the questions by
  // label above work from here.
  EXPECT_FALSE(app.window("main").has_value());
  app.exit(0);
  auto code = loop.code.get_future();
  ASSERT_EQ(code.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  // After the loop: questions fail instead of waiting for ever.
  EXPECT_FALSE(app.window_is_visible("main").has_value());
}

TEST(AppExit, RequestsCanBePreventedAndExitReleasesOnce) {
  Fixture f;
  App app = build(f);
  std::vector<std::string> events;
  int releases = 0;
  bool prevent = true;
  app.on_release([&] { ++releases; });
  app.start([&](App&, RunEvent& event) {
    if (auto* request = std::get_if<ExitRequested>(&event)) {
      // The code of a request is optional, and -1 would show one that came without a code. Here
      // both requests carry the number given to exit.
      events.push_back("requested " + std::to_string(request->code.value_or(-1)));
      if (prevent) request->prevent();
    } else if (auto* exit = std::get_if<Exit>(&event)) {
      events.push_back("exit " + std::to_string(exit->code));
    }
  });
  // The handler prevents this request, so it leaves no trace but its event: no exit code is set,
  // no hook runs and the application goes on.
  app.exit(5);
  EXPECT_FALSE(f.backend->exit_code().has_value());
  EXPECT_EQ(releases, 0);
  prevent = false;
  // This one passes: the request is reported, then Exit with 7, and the release hook runs. The
  // call with 9 that follows adds no event and doesn't change the code.
  app.exit(7);
  app.exit(9);  // the application has already ended
  EXPECT_EQ(events, (std::vector<std::string>{"requested 5", "requested 7", "exit 7"}));
  EXPECT_EQ(f.backend->exit_code(), 7);
  EXPECT_EQ(releases, 1);
}

TEST(AppExit, CleanupBeforeExitReleasesOnceAndKeepsNothingAlive) {
  Fixture f;
  std::vector<std::string> log;
  {
    App app = build(f);
    app.on_release([&] { log.push_back("guard"); });
    app.on_release([&] { log.push_back("tray"); });
    app.start({});
    auto cleanup = app.cleanup_requester();
    // Nothing pumps the backend before the check, so the hooks can't depend on the loop: they have
    // run by the time the worker is joined, in the order they were registered.
    std::thread worker(cleanup);  // an installer's thread, not the loop
    worker.join();
    EXPECT_EQ(log, (std::vector<std::string>{"guard", "tray"}));
    // The hooks are used up by now. Neither this second cleanup nor the exit after it runs them
    // again, while the exit still sets its code.
    app.cleanup_before_exit();
    app.exit(3);
    EXPECT_EQ(f.backend->exit_code(), 3);
    EXPECT_EQ(log.size(), 2u) << "a hook ran twice";
  }
  // A requester made from an application that is gone runs nothing.
  bool ran = false;
  std::function<void()> cleanup;
  {
    // This application is neither started nor told to exit. The final check therefore also shows
    // that the end of its last handle doesn't run the release hooks.
    Fixture g;
    App app = build(g);
    app.on_release([&] { ran = true; });
    cleanup = app.cleanup_requester();
  }
  cleanup();
  EXPECT_FALSE(ran);
}

TEST(AppRestart, ReleasesBeforeItExecsWithTheSameArguments) {
  Fixture f;
  std::vector<std::string> log;
  std::vector<std::string> exec_argv;
  AppBuilder builder;
  // Takes the place of the real exec, which would replace the test process. As it returns, the
  // test can read the order of the steps and the arguments.
  builder.restart_exec([&](const std::vector<std::string>& argv) {
    log.push_back("exec");
    exec_argv = argv;
  });
  App app = build(f, std::move(builder));
  app.on_release([&] { log.push_back("release"); });
  bool exit_seen = false;
  // Collects over all events whether an Exit was among them. A restart releases and then execs
  // without reporting one, so cleanup that must also happen on restart belongs in a release hook.
  app.start([&](App&, RunEvent& event) { exit_seen |= std::holds_alternative<Exit>(event); });
  std::thread worker([&] { app.restart(); });  // posted from a worker
  worker.join();
  // A restart asked for by a worker is only queued; the hooks and the exec wait for the pump on
  // this thread.
  EXPECT_TRUE(log.empty());
  f.backend->pump();
  EXPECT_EQ(log, (std::vector<std::string>{"release", "exec"}));
  EXPECT_EQ(exec_argv, current_argv());
  EXPECT_FALSE(exec_argv.empty());
  EXPECT_FALSE(exit_seen);
}

// ---- Windows

TEST(AppWindows, CloseRequestsFollowTheHandler) {
  struct Case {
    const char* label;
    bool refuse;
  };
  // Two answers to the same request: "main" refuses and hides, so it lives on; "guide" lets it
  // pass and is destroyed.
  for (const Case& c : {Case{"main", true}, Case{"guide", false}}) {
    SCOPED_TRACE(c.label);
    Fixture f;
    App app = build(f);
    std::vector<std::string> seen;
    app.start([&](App& a, RunEvent& event) {
      if (auto* close = std::get_if<WindowCloseRequested>(&event)) {
        seen.push_back("close " + close->label);
        if (c.refuse) {
          // Preventing the close only keeps the window alive; it would stay on the screen without
          // the hide that follows.
          close->prevent();
          (void)a.window(close->label)->hide();
        }
      } else if (auto* gone = std::get_if<WindowDestroyed>(&event)) {
        seen.push_back("destroyed " + gone->label);
      }
    });
    ASSERT_TRUE(app.create_window({.label = c.label, .url = own_page_url("x.html")}));
    // Gives the window's resource table an entry, so that the check below can show the table going
    // together with the window.
    app.resources(c.label)->add(std::make_shared<int>(1), "int");
    bool closed = f.backend->request_close(c.label);
    // The backend keeps the record of a destroyed window, so its flags can still be read when the
    // application no longer knows the label.
    auto record = f.backend->window(c.label);
    ASSERT_TRUE(record);
    EXPECT_EQ(closed, !c.refuse);
    EXPECT_EQ(record->destroyed, !c.refuse);
    // This holds in both cases for different reasons: "main" was hidden by the handler, "guide"
    // was destroyed.
    EXPECT_FALSE(record->visible);
    EXPECT_EQ(app.window(c.label).has_value(), c.refuse);
    EXPECT_EQ(app.resources(c.label) != nullptr, c.refuse);
    std::vector<std::string> expected{std::string("close ") + c.label};
    if (!c.refuse) expected.push_back(std::string("destroyed ") + c.label);
    EXPECT_EQ(seen, expected);
  }
}

TEST(AppWindows, SettingsAndOperationsAreRecorded) {
  Fixture f;
  AppBuilder builder;
  builder.init_script("/* page api */");
  App app = build(f, std::move(builder));
  app.start({});
  WindowConfig config{.label = "mic-indicator",
                      .url = own_page_url("/mic_indicator.html"),
                      .title = "Vostrel",
                      .inner_size = {214, 48},
                      .position = LogicalPosition{18, 54},
                      .visible = false,
                      .always_on_top = true,
                      .decorations = false,
                      .resizable = false,
                      .skip_taskbar = true,
                      .focused = false,
                      .window_background = Rgba{0x10, 0x11, 0x12, 255},
                      .webview_background = Rgba{1, 2, 3, 255},
                      .init_scripts = {"/* gate */"}};
  auto window = app.create_window(config);
  ASSERT_TRUE(window) << window.error();
  // A label is the key of a window: a second window with a label in use is refused, and so is an
  // empty label.
  EXPECT_FALSE(app.create_window({.label = "mic-indicator"}).has_value());
  EXPECT_FALSE(app.create_window({.label = ""}).has_value());

  auto record = f.backend->window("mic-indicator");
  ASSERT_TRUE(record);
  const WindowSpec& desc = record->desc;
  // The path was given with a leading slash, and the address still has a single one after the
  // host.
  EXPECT_EQ(desc.url, "vostr://localhost/mic_indicator.html");
  EXPECT_EQ(desc.title, "Vostrel");
  EXPECT_EQ(desc.inner_size, (LogicalSize{214, 48}));
  EXPECT_EQ(desc.position, (LogicalPosition{18, 54}));
  EXPECT_FALSE(desc.visible);
  EXPECT_TRUE(desc.always_on_top);
  EXPECT_FALSE(desc.decorations);
  EXPECT_FALSE(desc.resizable);
  EXPECT_TRUE(desc.skip_taskbar);
  EXPECT_EQ(desc.window_background, (Rgba{0x10, 0x11, 0x12, 255}));
  EXPECT_EQ(desc.webview_background, (Rgba{1, 2, 3, 255}));
  // Scripts run in order from the general to the particular: first the bridge, then those of the
  // builder, then those of the window. A page script that uses the bridge depends on this.
  ASSERT_EQ(desc.init_scripts.size(), 3u);
  EXPECT_EQ(desc.init_scripts[0], app.ipc_bridge_script());
  EXPECT_EQ(desc.init_scripts[1], "/* page api */");
  EXPECT_EQ(desc.init_scripts[2], "/* gate */");
  EXPECT_FALSE(record->visible);

  // On the loop thread each operation is carried out within its call, so the recorded list has the
  // order of these lines.
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(window->set_focus());
  ASSERT_TRUE(window->navigate("http://127.0.0.1:5173/"));
  ASSERT_TRUE(window->reload());
  ASSERT_TRUE(window->eval("1+1"));
  // The record writes whole numbers without decimals and others with six, so this becomes "size
  // 300x100.500000".
  ASSERT_TRUE(window->set_size({300, 100.5}));
  ASSERT_TRUE(window->set_position({-5, 7}));
  ASSERT_TRUE(window->set_always_on_top(false));
  ASSERT_TRUE(window->hide());
  // Off the loop thread an operation is posted and runs when the loop does.
  std::thread worker([&] { EXPECT_TRUE(window->show()); });
  worker.join();
  // The worker's show was accepted but is still queued, so the window stays hidden until the pump.
  EXPECT_FALSE(f.backend->window("mic-indicator")->visible);
  f.backend->pump();
  // Read again because the earlier record was taken before these operations.
  record = f.backend->window("mic-indicator");
  EXPECT_EQ(record->operations, (std::vector<std::string>{
                                    "show", "unminimize", "focus", "navigate http://127.0.0.1:5173/", "reload", "eval",
                                    "size 300x100.500000", "position -5,7", "always-on-top 0", "hide", "show"}));
  EXPECT_EQ(record->evaluated_scripts, (std::vector<std::string>{"1+1"}));
  EXPECT_TRUE(record->visible);
  EXPECT_EQ(window->url(), (std::expected<std::string, std::string>("http://127.0.0.1:5173/")));

  ASSERT_TRUE(window->destroy());
  EXPECT_TRUE(f.backend->window("mic-indicator")->destroyed);
  // The handle outlives its window. Its calls then return an error, so a caller has to look at the
  // result even though the handle was valid once.
  EXPECT_FALSE(window->show().has_value());
  EXPECT_FALSE(window->is_visible().has_value());
}

TEST(AppWindows, GuardsDecideNavigationsPluginsFirst) {
  Fixture f;
  std::vector<std::string> asked;
  Plugin recorder{.name = "page-record",
                  .setup = {},
                  .on_navigation =
                      [&](App&, const std::string& label, const std::string& url) {
                        asked.push_back("plugin " + label + " " + url);
                        // The plugin refuses by address alone, whatever the window, which makes it
                        // possible to tell its refusal from that of the window's own guard.
                        return url.find("blocked-by-plugin") == std::string::npos;
                      },
                  .on_command = {},
                  .on_event = {}};
  AppBuilder builder;
  builder.plugin(recorder);
  App app = build(f, std::move(builder));
  app.start({});
  ASSERT_TRUE(app.create_window({.label = "wizard",
                                 .url = own_page_url("wizard.html"),
                                 .on_navigation = [&](App&, const std::string& label, const std::string& url) {
                                   asked.push_back("window " + label + " " + url);
                                   return url.starts_with("vostr://localhost/");
                                 }}));
  ASSERT_TRUE(app.create_window({.label = "free", .url = own_page_url("a.html")}));
  struct Case {
    const char* label;
    const char* url;
    bool allowed;
  };
  // The cases run in order on the same windows, so each starts from the address the one before has
  // left. "wizard" is on the recovery page after the first case, and the two refusals after it
  // must leave it there.
  for (const Case& c :
       {Case{"wizard", "vostr://localhost/recovery.html", true}, Case{"wizard", "https://example.org/", false},
        Case{"wizard", "vostr://localhost/blocked-by-plugin", false}, Case{"free", "https://example.org/", true},
        Case{"absent", "vostr://localhost/a.html", false}}) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    // The address before the attempt, to compare with after a refusal. "absent" has no record, so
    // it gets an empty text that is never compared.
    std::string before = f.backend->window(c.label) ? f.backend->window(c.label)->url : "";
    EXPECT_EQ(f.backend->request_navigation(c.label, c.url), c.allowed);
    if (f.backend->window(c.label)) {
      EXPECT_EQ(f.backend->window(c.label)->url, c.allowed ? c.url : before);
    }
  }
  // The first load of a new window passes the guards too; refused, the page stays blank.
  ASSERT_TRUE(app.create_window({.label = "outside",
                                 .url = "https://example.org/",
                                 .on_navigation = [](App&, const std::string&, const std::string& url) {
                                   return url.starts_with("vostr://localhost/");
                                 }}));
  // The window itself is created although its first address is refused; create_window reports
  // success and only the address stays empty.
  EXPECT_EQ(f.backend->window("outside")->url, "");
  // The window guard is not asked once a plugin has refused.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "window wizard vostr://localhost/blocked-by-plugin"), 0);
  // A navigation the application starts passes the guards too.
  ASSERT_TRUE(app.window("wizard")->navigate("https://example.org/x"));
  EXPECT_EQ(f.backend->window("wizard")->url, "vostr://localhost/recovery.html");
}

TEST(AppWindows, PageLoadTitleAndNewWindowReports) {
  Fixture f;
  std::vector<std::string> seen;
  AppBuilder builder;
  // One hook serves both phases, and the text it records tells them apart. It belongs to the
  // builder, so it hears of page loads by window label.
  builder.on_page_load([&](App&, const std::string& label, const std::string& url, PageLoadPhase phase) {
    seen.push_back(label + (phase == PageLoadPhase::started ? " started " : " finished ") + url);
  });
  App app = build(f, std::move(builder));
  app.start({});
  ASSERT_TRUE(app.create_window(
      {.label = "dashboard",
       .url = "http://127.0.0.1:5174/",
       .on_navigation = [](App&, const std::string&,
                           const std::string& url) { return url.starts_with("http://127.0.0.1"); },
       .on_new_window = [&](App&, const std::string& label,
                            const std::string& url) { seen.push_back("new " + label + " " + url); },
       .on_document_title = [&](App&, const std::string& label,
                                const std::string& title) { seen.push_back("title " + label + " " + title); }}));
  // One accepted load gives two reports, started and then finished. Creating the window gave none:
  // the list below begins with "/home" and not with the first address.
  EXPECT_TRUE(f.backend->load_page("dashboard", "http://127.0.0.1:5174/home"));
  // The guard refuses this address before the load begins, so neither phase is reported.
  EXPECT_FALSE(f.backend->load_page("dashboard", "https://example.org/"));
  f.backend->set_document_title("dashboard", "Control center");
  // The request reaches the window's hook with the label of the asking window. What happens to the
  // address is left to the hook, which only writes it down here.
  f.backend->request_new_window("dashboard", "https://example.org/help");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "dashboard started http://127.0.0.1:5174/home", "dashboard finished http://127.0.0.1:5174/home",
                      "title dashboard Control center", "new dashboard https://example.org/help"}));
  // A new-window request never opens a window.
  EXPECT_EQ(f.backend->windows().size(), 1u);
}

TEST(AppWindows, MonitorTableAndPhysicalSizes) {
  Fixture f;
  // Positions are in physical pixels on one shared plane: the second monitor begins at x = 2560,
  // where the first ends. The laptop's work area starts 32 lower and is 1600 - 32 = 1568 high.
  f.backend->set_monitors(
      {Monitor{.name = "laptop", .bounds = {0, 0, 2560, 1600}, .work_area = {0, 32, 2560, 1568}, .scale_factor = 1.25},
       Monitor{
           .name = "side", .bounds = {2560, 0, 1920, 1080}, .work_area = {2560, 0, 1920, 1080}, .scale_factor = 1.0}});
  App app = build(f);
  app.start({});
  auto monitor = app.primary_monitor();
  ASSERT_TRUE(monitor);
  // Of the two monitors the first in the table is the primary one.
  EXPECT_EQ(monitor->name, "laptop");
  EXPECT_EQ(monitor->work_area, (PhysicalRect{0, 32, 2560, 1568}));
  EXPECT_DOUBLE_EQ(monitor->scale_factor, 1.25);
  auto window = app.create_window({.label = "main", .inner_size = {1280, 801}});
  ASSERT_TRUE(window);
  // The window was asked for in logical units and is measured in physical ones: 1280 * 1.25 =
  // 1600, and 801 * 1.25 = 1001.25 becomes 1001.
  EXPECT_EQ(window->inner_size(), (std::expected<PhysicalSize, std::string>(PhysicalSize{1600, 1001})));
  EXPECT_EQ(window->scale_factor(), (std::expected<double, std::string>(1.25)));
  // With no monitor left the question has an empty answer, not the monitor found earlier, so
  // callers need a fallback.
  f.backend->set_monitors({});
  EXPECT_FALSE(app.primary_monitor().has_value());
}

// ---- Tray

TEST(AppTray, ItemsChangeAndClicksReachTheHandler) {
  Fixture f;
  App app = build(f);
  std::vector<std::string> clicks;
  app.start({});
  TraySpec desc{.id = "tray",
                .tooltip = "Vostrel",
                .icon_png = std::string("\x89PNG", 4),
                .menu = {{.id = "status", .text = "Status: Starting…", .enabled = false},
                         {.id = "wake-toggle", .text = "Wake word: off"},
                         MenuItemSpec::make_separator(),
                         {.id = "quit", .text = "Quit"}},
                .on_menu_event = [&](App&, const std::string& id) { clicks.push_back(id); }};
  auto tray = app.create_tray(desc);
  ASSERT_TRUE(tray) << tray.error();
  // The id of a tray is unique within the application, so the same description is refused the
  // second time.
  EXPECT_FALSE(app.create_tray(desc).has_value());
  // Item ids are unique within a menu, because items are looked up and clicks are delivered by id.
  // With two items called "a" neither could be told from the other.
  EXPECT_FALSE(
      app.create_tray(
             {.id = "dup", .tooltip = {}, .icon_png = {}, .menu = {{.id = "a"}, {.id = "a"}}, .on_menu_event = {}})
          .has_value());

  auto status = tray->item("status");
  ASSERT_TRUE(status);
  // An empty id finds no item, although the menu contains a separator that was made without an id.
  EXPECT_FALSE(tray->item("").has_value());
  EXPECT_FALSE(tray->item("nothing").has_value());
  // From a worker the change is posted, from the loop it is at once.
  std::thread worker([&] {
    EXPECT_TRUE(status->set_text("Status: Running"));
    EXPECT_TRUE(app.tray("tray") == std::nullopt);  // lookups are for the loop thread
  });
  worker.join();
  // The worker's call returned true, but the text is the old one until the pump runs the change on
  // the loop thread.
  EXPECT_EQ(f.backend->tray("tray")->items[0].text, "Status: Starting…");
  f.backend->pump();
  // Made on the loop thread, these two changes need no pump: the record read next already shows
  // them.
  ASSERT_TRUE(app.tray("tray")->item("wake-toggle")->set_enabled(false));
  ASSERT_TRUE(tray->set_tooltip("Vostrel · running"));
  auto record = f.backend->tray("tray");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tooltip, "Vostrel · running");
  // The separator takes a place of its own, so "quit" is at index 3 and not 2.
  ASSERT_EQ(record->items.size(), 4u);
  EXPECT_EQ(record->items[0].text, "Status: Running");
  EXPECT_FALSE(record->items[1].enabled);
  EXPECT_TRUE(record->items[2].separator);
  EXPECT_EQ(record->items[3].text, "Quit");

  // Disabled items, separators and unknown ids deliver no click.
  for (const char* id : {"status", "wake-toggle", "", "nothing", "quit"}) f.backend->click_tray_item("tray", id);
  EXPECT_EQ(clicks, (std::vector<std::string>{"quit"}));
}

// ---- Managed state and second starts

struct ShellLikeState {
  std::string secret;
};
struct OtherState {
  int n = 0;
};

// The threads the application owns, each counted when its body returns.
struct OwnedThreads {
  // With auto_advance off the hour of a sleeper can't pass, so a stop request is the only way its
  // sleep ends.
  common::FakeClock clock{common::WallTime{}, /*auto_advance=*/false};
  std::atomic<int> ended = 0;

  // Returns once n threads have ended.
  void wait_until_ended(int n) {
    for (int now = ended.load(); now < n; now = ended.load()) ended.wait(now);
  }
  // A thread that sleeps on the fake clock (which never moves) until it is asked to stop.
  void start_sleeper(const App& app) {
    // The thread holds a pointer to this object, so an OwnedThreads has to outlive its threads;
    // the tests declare it before the App for that reason.
    ASSERT_TRUE(app.start_thread("sleeper", [this](std::stop_token stop) {
      // The sleep returns false when a stop was asked for, which ends the loop. The count goes up
      // after that, as a sign that the body is finished.
      while (clock.sleep_unless_stopped(1h, stop)) {
      }
      ++ended;
      ended.notify_all();
    }));
  }
  // A thread that asks the loop about a window once it is told to, and waits for the answer
  // (the window's handle does not keep the application alive while it waits).
  void start_asker(const App& app, std::shared_future<void> ask, std::promise<void>& asking) {
    // create_window works only on the loop thread, so this helper has to be called there; the
    // sleeper has no such need.
    auto window = app.create_window({.label = "main", .url = own_page_url("loading.html"), .visible = false});
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(app.start_thread("asker", [this, window = *window, ask, &asking](std::stop_token) {
      ask.wait();
      // Set before the question is posted, so waiting for it proves only that the question is
      // about to come. The promise is held by reference and has to exist until then.
      asking.set_value();
      (void)window.is_visible();
      ++ended;
      ended.notify_all();
    }));
  }
};

// The loop's end joins every owned thread before run_return returns: a sleeping one woken by the
// stop the Exit event asked for, and one waiting for an answer the loop will never give.
TEST(AppThreads, ExitStopsThemAndTheLoopsEndJoinsThemBeforeItReturns) {
  Fixture f;
  OwnedThreads threads;
  App app = build(f);
  std::promise<void> ask;
  std::promise<void> asking;
  std::promise<int> ended_at_return;
  std::promise<void> started;
  // The thread gets its own copy of the handle, and the lambda is mutable so that run_return can
  // be called on that copy.
  std::thread loop([&, app]() mutable {
    (void)app.run_return([&](App& a, RunEvent& event) {
      if (std::holds_alternative<Ready>(event)) {
        threads.start_sleeper(a);
        threads.start_sleeper(a);
        threads.start_asker(a, ask.get_future().share(), asking);
        started.set_value();
      } else if (std::holds_alternative<Exit>(event)) {
        // The question is posted while the loop is on its way out.
        ask.set_value();
        // Holds the loop inside the Exit event until the asker is about to ask. Otherwise the loop
        // might end first and the case of a waiting question would not come up.
        asking.get_future().wait();
      }
    });
    // Read directly after run_return, so a count of 3 means that the joins happened before it
    // returned and not some time later.
    ended_at_return.set_value(threads.ended.load());
  });
  started.get_future().wait();
  // Makes sure that both sleepers are really asleep when the exit comes, so the test covers waking
  // them and not just a stop seen before the first sleep.
  threads.clock.wait_for_sleepers(2);
  EXPECT_EQ(app.running_threads(), 3u);
  app.exit(0);
  auto ended = ended_at_return.get_future();
  ASSERT_EQ(ended.wait_for(kPatience), std::future_status::ready) << "the loop's end did not return";
  EXPECT_EQ(ended.get(), 3);
  loop.join();
  EXPECT_EQ(app.running_threads(), 0u);
  EXPECT_EQ(threads.clock.sleepers(), 0);
  // An application that has exited starts no thread.
  EXPECT_FALSE(app.start_thread("late", [](std::stop_token) {}));
}

// An application that never ran its loop: its last handle going stops and joins the threads,
// also one waiting for the answer of a task the loop never ran, and none kept it alive.
TEST(AppThreads, TheLastHandleGoingStopsAndJoinsThem) {
  struct Marker {};
  Fixture f;
  OwnedThreads threads;
  std::weak_ptr<Marker> alive;
  {
    App app = build(f);
    auto marker = std::make_shared<Marker>();
    alive = marker;
    app.manage(std::move(marker));
    // Makes this thread the loop thread, which create_window in start_asker needs, but the test
    // never pumps, so the asker's question gets no answer.
    app.start({});
    std::promise<void> ask;
    std::promise<void> asking;
    threads.start_sleeper(app);
    threads.start_asker(app, ask.get_future().share(), asking);
    ask.set_value();
    asking.get_future().wait();
    // The signal from the asker comes before its post, so the queue itself is watched here. The
    // handle is dropped only once the question is in it.
    f.backend->wait_for_posted(1);  // the question waits for a loop nobody runs
    threads.clock.wait_for_sleepers(1);
  }
  // The asker may hold the last handle for the moment it posts: the application then goes on it,
  // which stops and joins the sleeper and lets its own question go. Either way both end.
  threads.wait_until_ended(2);
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(threads.clock.sleepers(), 0);
}

// A thread that holds the last handle for a moment: the application goes on that thread, which
// waits for the other threads and then finishes its own body.
TEST(AppThreads, AThreadHoldingTheLastHandleEndsTheApplicationAndTheOthers) {
  Fixture f;
  OwnedThreads threads;
  std::promise<void> holding;
  std::promise<void> let_go;
  std::promise<int> finished;
  WeakApp weak;
  {
    App app = build(f);
    weak = app;
    threads.start_sleeper(app);
    // The thread gets a weak handle; a strong one in its captures would keep the application alive
    // for as long as the thread exists, and nothing would then stop the sleeper.
    ASSERT_TRUE(app.start_thread("holder", [&, weak = WeakApp(app)](std::stop_token) {
      {
        // The strong handle lives only in this inner block, so the application ends at its closing
        // brace, in the middle of the thread's body.
        auto held = weak.lock();
        holding.set_value();
        let_go.get_future().wait();
      }  // the application goes here
      // Reached only after the application has ended on this thread. A thread can't join itself,
      // so the holder has to be left out of the joins for this line to run at all.
      finished.set_value(threads.ended.load());
    }));
    // The block may end only when the holder has its strong handle; otherwise the application
    // could be gone before the thread locks it.
    holding.get_future().wait();
    threads.clock.wait_for_sleepers(1);
  }
  EXPECT_TRUE(weak.lock().has_value()) << "the holder keeps it for now";
  let_go.set_value();
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  // The holder doesn't add to the count, so 1 stands for the sleeper alone, ended before the
  // holder went on.
  EXPECT_EQ(result.get(), 1) << "the sleeper was not joined first";
  EXPECT_FALSE(weak.lock().has_value());
}

TEST(AppState, OneValuePerTypeFromAnyThread) {
  Fixture f;
  App app = build(f);
  EXPECT_EQ(app.try_state<ShellLikeState>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<ShellLikeState>(ShellLikeState{"abc"})));
  // A second value of the same type is refused and the first one stays, which the worker confirms
  // by reading "abc".
  EXPECT_FALSE(app.manage(std::make_shared<ShellLikeState>(ShellLikeState{"other"})));
  std::thread worker([&] {
    auto state = app.try_state<ShellLikeState>();
    // In a lambda ASSERT leaves only the lambda, which is enough to keep the next line from using
    // a null pointer.
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->secret, "abc");
    EXPECT_EQ(app.try_state<OtherState>(), nullptr);
  });
  worker.join();
}

TEST(AppSecondStart, ReachesPluginsAndHandlerOnTheLoop) {
  Fixture f;
  std::vector<std::string> seen;
  AppBuilder builder;
  builder.plugin(Plugin{
      .name = "watcher", .setup = {}, .on_navigation = {}, .on_command = {}, .on_event = [&](App&, RunEvent& event) {
        if (auto* start = std::get_if<SecondStart>(&event)) seen.push_back("plugin " + start->cwd);
      }});
  App app = build(f, std::move(builder));
  app.start([&](App& a, RunEvent& event) {
    if (auto* start = std::get_if<SecondStart>(&event)) {
      EXPECT_TRUE(a.on_main_thread());
      seen.push_back("handler " + start->argv.at(1));
    }
  });
  // The forwarder takes the arguments and the working folder of the second start. It may be called
  // from any thread, as it only queues the event for the loop.
  std::thread worker([&] { app.second_start_forwarder()({"vostrel", "--x"}, "/home/u"); });
  worker.join();
  EXPECT_TRUE(seen.empty());
  f.backend->pump();
  // The plugin hears of the event before the handler does, and both see the same one: the plugin
  // reads its folder, the handler its second argument.
  EXPECT_EQ(seen, (std::vector<std::string>{"plugin /home/u", "handler --x"}));
}

TEST(AppPlugins, SetupErrorFailsTheBuildWithThePluginName) {
  Fixture f;
  AppBuilder builder;
  builder.plugin(Plugin{
      .name = "updater",
      .setup = [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("bad pubkey")); },
      .on_navigation = {},
      .on_command = {},
      .on_event = {}});
  // Plugins are set up during build, so a failing one is reported as an error value with the
  // plugin's name in front. The application's own setup runs later, in start, and panics instead.
  auto app = builder.build(f.backend);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "updater: bad pubkey");
}

TEST(AppPageServer, HandsRequestsToTheHook) {
  Fixture f;
  AppBuilder builder;
  // The hook decides on the status and the headers itself and sends the path back as the body, so
  // the test can see which path reached it.
  builder.page_server([](std::string_view path) {
    return PageResponse{.status = path == "/index.html" ? 200 : 404,
                        .content_type = "text/html",
                        .headers = {{"Content-Security-Policy", "default-src 'self'"}},
                        .body = std::string(path)};
  });
  App app = build(f, std::move(builder));
  // Pages are served without start having been called; the hook is in place once the application
  // is built.
  auto page = f.backend->fetch_page("/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "/index.html");
  EXPECT_EQ(page.headers.at(0).first, "Content-Security-Policy");
  EXPECT_EQ(f.backend->fetch_page("/nothing").status, 404);

  Fixture bare;
  App without = build(bare);
  // Without a hook the same path that gave 200 above gives 404, so a missing page server shows as
  // a missing page and not as a crash.
  EXPECT_EQ(bare.backend->fetch_page("/index.html").status, 404);
}

}  // namespace
}  // namespace vostrel::platform::app
