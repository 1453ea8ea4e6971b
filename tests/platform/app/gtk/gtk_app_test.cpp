// The gtk backend on a real (virtual) display: an own-origin page under its content security
// policy, IPC answered and refused, guarded navigation, no pop-ups, a refused close, the tray.
// Runs under tests/xvfb-run: a virtual display and a session bus of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "common/io.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform::app {
namespace {

// The inline script sets a flag that the policy served with this page should stop from being set.
// The external script comes from the page's own origin, so it may run, and it reads the flag back.
constexpr const char* kIndex =
    "<!doctype html><html><head><title>Start</title></head><body>"
    "<script>window.inlineRan = true;</script><script src=\"/app.js\"></script></body></html>";

// The order matters. Each result is gathered before "report" is awaited, and the navigation away
// comes last, so the report is delivered first. The script is not in strict mode: there, writing
// to a read-only property would throw and the report would never be sent.
constexpr const char* kAppJs = R"JS(
(async () => {
  const ipc = window.__VOSTREL_IPC__;
  const r = {};
  r.ping = await ipc.invoke("ping", { n: 2 });
  try { await ipc.invoke("plugin:event|listen", { event: "x", handler: 1 }); r.listen = "allowed"; }
  catch (e) { r.listen = e; }
  r.inline = window.inlineRan === true;
  r.marker = window.__TEST_MARKER__;
  window.__TEST_MARKER__ = 5;
  r.markerAfterWrite = window.__TEST_MARKER__;
  r.popup = window.open("https://example.org/popup") === null;
  await ipc.invoke("report", r);
  location.href = "https://example.org/";
})();
)JS";

// The labels of a dbusmenu layout (u(ia{sv}av)), depth first.
void collect_labels(GVariant* node, std::vector<std::string>& out) {
  // A layout node is a tuple: child 0 is the item's id, child 1 its properties, child 2 its
  // children.
  GVariant* props = g_variant_get_child_value(node, 1);
  const char* label = nullptr;
  // "&s" lends a pointer into props, so the label must be copied into out before props is
  // released.
  if (g_variant_lookup(props, "label", "&s", &label) && label) out.push_back(label);
  g_variant_unref(props);
  GVariant* children = g_variant_get_child_value(node, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children array holds variants, so each child has to be unwrapped before its tuple can be
    // read. Both calls return new references, hence the two unrefs.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    collect_labels(child, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

// What the asynchronous menu call needs once the close handler has returned. It owns its App
// handle, while labels and error point at locals of the test, so the reply must arrive while the
// test is still inside run_return.
struct MenuReadback {
  App app;
  std::vector<std::string>* labels;
  std::string* error;
};

// The resident memory of this process and of the web processes it started, for the test log.
void print_resident_memory() {
  auto rss_of = [](const std::string& pid) -> std::pair<std::string, long> {
    // A process can end between being listed and being read. It then shows as an empty name with
    // -1.
    auto status = common::read_file("/proc/" + pid + "/status");
    if (!status) return {"", -1};
    std::string name;
    long kib = -1;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      // stol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
      if (line.starts_with("VmRSS:")) kib = std::stol(line.substr(6));
    }
    return {name, kib};
  };
  auto self = std::to_string(::getpid());
  auto [name, kib] = rss_of(self);
  std::printf("resident memory: %s %ld KiB\n", name.c_str(), kib);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = common::read_file(entry.path() / "stat");
    if (!stat) continue;
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the fields are counted from the last one. For "12 (a) b) S 7" the rest is "S
    // 7": state S, parent 7.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    auto [child, child_kib] = rss_of(pid);
    std::printf("resident memory: %s %ld KiB\n", child.c_str(), child_kib);
  }
}

// A global because the timer callback is a plain C function pointer and cannot capture. It stays
// -1 until the snapshot answers, and 0 means that no image came back.
long long snapshot_bytes = -1;  // set once the snapshot step ran
bool closing = false;

// The steps drive one another: the first report starts a timer, the timer takes a snapshot, the
// snapshot ends the web process, the reload that follows asks for the close, and the close handler
// checks window and tray, then reads the menu over the bus. The answer to that call ends the loop.
// The expectations after run_return look at what was collected on the way.
TEST(GtkBackendTest, OwnPageIpcGuardsCloseAndTray) {
  test::TempDir dir;
  auto backend = std::make_shared<GtkBackend>(GtkBackendOptions{.icon_dir = dir.path()});
  Json report;
  std::vector<std::string> new_windows;
  std::vector<std::string> loads;
  bool close_seen = false;
  std::vector<std::string> menu_labels;
  std::string dbus_error;
  auto started = std::chrono::steady_clock::now();
  double first_finished_ms = -1;

  AppBuilder builder;
  builder.page_server([](std::string_view path) {
    if (path == "/index.html")
      return PageResponse{.status = 200,
                          .content_type = "text/html",
                          .headers = {{"Content-Security-Policy", "default-src 'self'; script-src 'self'"}},
                          .body = kIndex};
    if (path == "/app.js")
      return PageResponse{.status = 200, .content_type = "text/javascript", .headers = {}, .body = kAppJs};
    return PageResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = "missing"};
  });
  builder.permission_check([](const CommandCaller& caller) -> PermissionAnswer {
    // A call without the run key is dropped before its command name is even looked at.
    if (!caller.carries_run_key) return {.verdict = CommandVerdict::drop, .refusal_text = {}};
    // The refusal text reaches the page as the value its promise is rejected with, which the
    // script stores as r.listen.
    if (caller.command.starts_with("plugin:"))
      return {.verdict = CommandVerdict::refuse, .refusal_text = "Command " + caller.command + " not allowed by ACL"};
    return {};
  });
  builder.on_page_load([&](App& app, const std::string& label, const std::string& url, PageLoadPhase phase) {
    loads.push_back(label + (phase == PageLoadPhase::started ? " started " : " finished ") + url);
    // The first load finishes while snapshot_bytes is still -1, so it closes nothing. The reload
    // finds it at 0 or more and asks for the close, and closing keeps a further load from asking
    // again.
    if (phase == PageLoadPhase::finished && snapshot_bytes >= 0 && !closing) {
      closing = true;
      auto& gtk = static_cast<GtkBackend&>(app.backend());
      gtk_window_close(GTK_WINDOW(gtk.native_window("bootstrap")));
    }
    if (phase == PageLoadPhase::finished && first_finished_ms < 0)
      first_finished_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  });
  builder.invoke_handler([&](App& app, Invoke& invoke) {
    if (invoke.command == "ping") {
      // The page sends n = 2, so the answer is pong 2 along with the label of the calling window.
      invoke.responder.resolve(Json{{"pong", invoke.args.value("n", 0)}, {"from", invoke.window_label}});
      return true;
    }
    if (invoke.command != "report") return false;
    // Must be read before report is overwritten, since null is what marks the first report. A
    // later report replaces the stored one but starts no second timer.
    bool first = report.is_null();
    report = invoke.args;
    report["caller_url"] = invoke.page_url;
    invoke.responder.resolve(Json(nullptr));
    if (!first) return true;  // the page reports again after its web process came back
    // Give the page's outside navigation time to be refused, then close the window as a user would.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 800,
        [](gpointer data) -> gboolean {
          // The timer owns this heap copy of the App handle. The destroy function passed along
          // with it frees the copy once the source is removed.
          auto* a = static_cast<App*>(data);
          auto& gtk = static_cast<GtkBackend&>(a->backend());
          gtk.snapshot_png("bootstrap", [&gtk](std::optional<std::string> png) {
            if (png) (void)common::write_file(test::binary_dir() / "gtk-backend-snapshot.png", *png);
            // Set before the web process is ended, because the page load handler takes a value of
            // 0 or more as the sign that the next finished load is the reload.
            snapshot_bytes = png ? png->size() : 0;
            // A web process that dies is logged and its page loaded again; the close follows.
            gtk.terminate_web_process("bootstrap");
          });
          return G_SOURCE_REMOVE;
        },
        new App(app), [](gpointer data) { delete static_cast<App*>(data); });
    return true;
  });
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    // A watchdog: if the chain of steps stalls, the loop ends after 60 seconds with code 2, and
    // the check on the exit code fails instead of the test hanging.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 60,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->exit(2);
          return G_SOURCE_REMOVE;
        },
        new App(app), [](gpointer data) { delete static_cast<App*>(data); });
    // The status item starts disabled and the quit item keeps the default. The close handler later
    // changes the text of the first and disables the second.
    auto tray = app.create_tray({.id = "setup-tray",
                                 .tooltip = "Vostrel setup",
                                 .icon_png = std::string("\x89PNG\r\n\x1a\n", 8),
                                 .menu = {{.id = "status", .text = "Status: Starting…", .enabled = false},
                                          MenuItemSpec::make_separator(),
                                          {.id = "quit", .text = "Quit"}},
                                 .on_menu_event = {}});
    if (!tray) return std::unexpected(tray.error());
    // The init script defines the marker as a read-only 1 before the page's own script reads it.
    // Navigation is allowed only below the app's own address, so the script's last step is
    // refused, and pop-up requests are merely recorded.
    auto made = app.create_window(
        {.label = "bootstrap",
         .url = own_page_url("index.html"),
         .title = "Vostrel setup",
         .inner_size = {640, 480},
         .webview_background = Rgba{0x11, 0x12, 0x13, 255},
         .init_scripts = {"Object.defineProperty(window, '__TEST_MARKER__', {value: 1, writable: false});"},
         .on_navigation = [](App&, const std::string&,
                             const std::string& url) { return url.starts_with("vostr://localhost/"); },
         .on_new_window = [&](App&, const std::string&, const std::string& url) { new_windows.push_back(url); }});
    if (!made) return std::unexpected(made.error());
    return {};
  });
  auto app = builder.build(backend);
  ASSERT_TRUE(app) << app.error();
  int code = app->run_return([&](App& a, RunEvent& event) {
    auto* close = std::get_if<WindowCloseRequested>(&event);
    if (!close) return;
    // Without this the window would go away, and the checks below need it hidden but still there
    // with its address unchanged.
    close->prevent();
    close_seen = true;
    print_resident_memory();
    (void)a.window(close->label)->hide();
    EXPECT_EQ(a.window_is_visible("bootstrap"), (std::expected<bool, std::string>(false)));
    EXPECT_TRUE(a.window("bootstrap").has_value());
    EXPECT_EQ(a.window("bootstrap")->url(), (std::expected<std::string, std::string>("vostr://localhost/index.html")));
    auto tray = a.tray("setup-tray");
    EXPECT_TRUE(tray && tray->item("status")->set_text("Status: Ready"));
    EXPECT_TRUE(tray && tray->item("quit")->set_enabled(false));
    // Read from the backend rather than from the tray handle, to show that the change got through
    // to the menu itself.
    EXPECT_EQ(backend->menu_item_label("setup-tray", "status"), "Status: Ready");
    EXPECT_EQ(backend->menu_item_enabled("setup-tray", "quit"), false);
    // Read the exported menu back over the session bus, as a panel would; the loop must keep
    // running to answer, so the call is asynchronous and the exit comes with its answer.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The exit code stays 0 here. The test fails through dbus_error instead, which names the
    // cause.
    if (!bus) {
      dbus_error = "no session bus";
      a.exit(0);
      return;
    }
    // The process calls its own bus name. The tray id's hyphen becomes an underscore because
    // object paths do not allow hyphens. The arguments ask for the root item 0, unlimited depth
    // (-1) and, with an empty name list, all properties.
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), "/org/ayatana/NotificationItem/setup_tray/Menu",
        "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* readback = static_cast<MenuReadback*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            // Child 0 of the reply is the layout's revision number, child 1 the root node.
            GVariant* layout = g_variant_get_child_value(reply, 1);
            collect_labels(layout, *readback->labels);
            g_variant_unref(layout);
            g_variant_unref(reply);
          } else {
            *readback->error = error ? error->message : "GetLayout failed";
            g_clear_error(&error);
          }
          // The loop ends on success and on failure alike, and the recorded error text tells the
          // two apart.
          readback->app.exit(0);
          delete readback;
        },
        new MenuReadback{a, &menu_labels, &dbus_error});
    // The pending call holds its own reference to the connection, so this one can be released at
    // once.
    g_object_unref(bus);
  });
  EXPECT_EQ(code, 0) << "the page never reported (timed out)";
  EXPECT_TRUE(close_seen);
  EXPECT_EQ(report["ping"], (Json{{"pong", 2}, {"from", "bootstrap"}}));
  EXPECT_EQ(report["listen"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(report["inline"], false) << "an inline script ran despite the policy";
  EXPECT_EQ(report["marker"], 1);
  EXPECT_EQ(report["markerAfterWrite"], 1);
  EXPECT_EQ(report["popup"], true);
  EXPECT_EQ(report["caller_url"], "vostr://localhost/index.html");
  // The reloaded page may ask again before the close; every request is the same refused pop-up.
  ASSERT_FALSE(new_windows.empty());
  for (const auto& url : new_windows) EXPECT_EQ(url, "https://example.org/popup");
  // Fails for -1 (never taken), for 0 (no image) and for a file that holds nothing beyond its
  // eight-byte signature.
  EXPECT_GT(snapshot_bytes, 8) << "no snapshot";
  auto png = common::read_file(test::binary_dir() / "gtk-backend-snapshot.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Two finished loads of the page: the first, and the reload after the web process ended.
  EXPECT_EQ(std::count(loads.begin(), loads.end(), "bootstrap finished vostr://localhost/index.html"), 2);
  EXPECT_EQ(dbus_error, "");
  // The separator carries no label, so three menu items yield two entries.
  EXPECT_EQ(menu_labels, (std::vector<std::string>{"Status: Ready", "Quit"}));
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back(), "bootstrap finished vostr://localhost/index.html");
  std::printf("first page load finished %.0f ms after start\n", first_finished_ms);
}

// Tasks posted for a loop that has ended are destroyed unrun when they are dropped: a thread that
// waits for one's answer is let go instead of waiting for ever.
TEST(GtkBackendTest, PostsTheLoopNeverRanAreDroppedUnrun) {
  test::TempDir dir;
  GtkBackend backend(GtkBackendOptions{.icon_dir = dir.path()});
  ASSERT_TRUE(backend.begin());
  auto marker = std::make_shared<int>(0);
  // Watches the task's lifetime without extending it: it expires when the last copy of marker is
  // gone.
  std::weak_ptr<int> held = marker;
  bool ran = false;
  auto answer = std::make_shared<std::promise<int>>();
  auto waiting = answer->get_future();
  // Both pointers are moved into the thread, so after the join the posted task is their only
  // owner. A copy kept by the test would keep held alive and the promise unbroken.
  std::thread poster([&, marker = std::move(marker), answer = std::move(answer)]() mutable {
    EXPECT_TRUE(backend.post([&ran, marker, answer] {
      ran = true;
      answer->set_value(*marker);
    }));
  });
  poster.join();
  // Quitting before the loop is entered makes run_loop return at once with the given code and
  // leaves the task queued.
  backend.quit(0);
  EXPECT_EQ(backend.run_loop(), 0);
  EXPECT_FALSE(backend.post([] {})) << "posts after the quit are refused";
  EXPECT_FALSE(held.expired()) << "the task waits in the main context";
  backend.drop_posted();
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(ran);
  // Destroying the last owner of an unanswered promise breaks it, so get throws instead of
  // blocking.
  EXPECT_THROW((void)waiting.get(), std::future_error);
}

}  // namespace
}  // namespace vostrel::platform::app
