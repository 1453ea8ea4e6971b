// Windows and the tray of the gtk backend on a virtual display. Each case builds an application on
// the backend and runs its steps from a task on the loop, waiting for the toolkit by iterating the
// main context; the pages are read back through the web view's own script evaluation.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/event_log.hpp"
#include "common/io.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "support/gtk_loop.hpp"
#include "support/gtk_page.hpp"
#include "support/gtk_run.hpp"
#include "support/indicator_bus.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform::app {
namespace {

// The page's own first script sees what the initialization script defined before it.
constexpr const char* kHashedScript = "window.hashedRan = true; window.secretSeen = window.__TEST_SECRET__ || null;";
// Sits in the same page as the hashed script, but its hash is not in the policy header, so the
// browser must block it. A set window.unhashedRan means the policy was not applied.
constexpr const char* kUnhashedScript = "window.unhashedRan = true;";

// Defines its global only on the own origin, as the shell's secret-carrying scripts do.
constexpr const char* kOriginBoundScript = R"JS(
if (location.protocol === "vostr:" && location.host === "localhost") {
  Object.defineProperty(window, "__TEST_SECRET__", {value: "s3cret", writable: false, configurable: false, enumerable: false});
}
)JS";

// Serves several cases at once. The body has no margin and fills the view, so its colour #2a6f3c
// is what the snapshot case finds in the middle. The link's "?tab" makes its address differ from
// the page's own, so a pop-up from it can be told from an ordinary load of the page.
constexpr const char* kPlainPage =
    "<!doctype html><html><head><title>Plain</title><style>html,body{margin:0;height:100%;background:#2a6f3c}</style>"
    "</head><body><a id=\"blank\" target=\"_blank\" href=\"vostr://localhost/plain.html?tab\">tab</a></body></html>";

std::string csp_page() {
  // The text between the script tags must be kHashedScript byte for byte: the policy's hash covers
  // everything between the tags, so even an added space or newline would stop the script from
  // running.
  return std::string("<!doctype html><html><head><title>Policy</title></head><body><script>") + kHashedScript +
         "</script><script>" + kUnhashedScript + "</script></body></html>";
}

// 'sha256-<base64>' of a script's text, as a content security policy names it.
std::string script_hash_source(std::string_view script) {
  // The policy wants the base64 form of the digest's raw bytes, not of its hex text.
  common::Sha256 sha;
  sha.update(script);
  auto digest = sha.finish();
  // GLib allocates the encoded text, so it is copied into the result before it is freed.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(digest.data()), digest.size());
  std::string source = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return source;
}

// Answers the application's own pages by path. An unknown path gets a plain 404, so a mistyped
// address in a case shows up as a page without the expected globals.
PageResponse serve_fixture(std::string_view path) {
  // The script-src directive names one hash and no 'unsafe-inline', so of the two inline scripts
  // of csp_page just the hashed one may run.
  if (path == "/policy.html")
    return PageResponse{
        .status = 200,
        .content_type = "text/html",
        .headers = {{"Content-Security-Policy", "default-src 'self'; script-src " + script_hash_source(kHashedScript)}},
        .body = csp_page()};
  // The path arrives with its query, so "/plain.html?tab" has to be accepted as well. Matching on
  // the question mark keeps a path such as "/plain.htmlx" a 404.
  if (path == "/plain.html" || path.starts_with("/plain.html?"))
    return PageResponse{.status = 200, .content_type = "text/html", .headers = {}, .body = kPlainPage};
  return PageResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = "missing"};
}

using vostrel::test::wait_for;

using vostrel::test::settle;

using test::page_json;
using test::web_view_of;

// A plain HTTP server on 127.0.0.1, a port of its own, serving one folder.
class LoopbackServer {
 public:
  // Starts python through a pipe and learns from its first output line where it listens. Port 0 in
  // the script lets the system pick a free port, so the server cannot collide with one that is
  // already taken.
  explicit LoopbackServer(const common::Path& root) {
    std::string command =
        "exec python3 -c 'import http.server,functools,os,sys\n"
        "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
        "s=http.server.ThreadingHTTPServer((\"127.0.0.1\",0),h)\n"
        "print(os.getpid(),s.server_address[1],flush=True)\n"
        "s.serve_forever()' '" +
        root.string() + "' 2>/dev/null";
    pipe_ = ::popen(command.c_str(), "r");
    // Blocks until python has printed its line or ended. The script prints after the server object
    // has bound its port, so once both numbers are read a page can connect. With fewer than two
    // numbers the port is set to 0, which callers check as "did not start".
    if (pipe_ && std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) port_ = 0;
  }
  ~LoopbackServer() {
    // The signal comes before pclose, which waits for the child to end: serve_forever does not
    // return by itself, so the other order would hang. The test for a positive pid matters too,
    // because kill with pid 0 would signal the whole process group of the test.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

// One application on the gtk backend; the steps run as a task on its loop.
struct Harness {
  // Declared before the backend, whose initializer takes its path, and therefore also removed
  // after the backend is gone. Cases put their own files in it too, such as a site folder or an
  // event log.
  test::TempDir dir;
  std::shared_ptr<GtkBackend> backend = std::make_shared<GtkBackend>(GtkBackendOptions{.icon_dir = dir.path()});
  AppBuilder builder;
  std::vector<std::string> loads;  // "<label> started|finished <url>"
  // Filled before the verdict is reached, so refused and dropped calls are recorded as well as
  // answered ones.
  std::vector<CommandCaller> callers;
  // Optional: a case sets it before run() when it wants to see or answer the application's events.
  // Left empty, the events pass by unanswered.
  std::function<void(App&, RunEvent&)> on_event;

  // Hooks the recording callbacks into the builder. They capture this harness by address, so it
  // has to stay where it is for as long as the application runs.
  Harness() {
    builder.page_server(serve_fixture);
    builder.on_page_load([this](App&, const std::string& label, const std::string& url, PageLoadPhase phase) {
      loads.push_back(label + (phase == PageLoadPhase::started ? " started " : " finished ") + url);
    });
    // A small stand-alone permission rule for these cases. The order counts: a call without the
    // run key is dropped before its address or command is looked at, then foreign pages are
    // refused, then plugin commands.
    builder.permission_check([this](const CommandCaller& caller) -> PermissionAnswer {
      callers.push_back(caller);
      if (!caller.carries_run_key) return {.verdict = CommandVerdict::drop, .refusal_text = {}};
      if (!caller.page_url.starts_with("vostr://localhost/"))
        return {.verdict = CommandVerdict::refuse, .refusal_text = "not an own page"};
      if (caller.command.starts_with("plugin:"))
        return {.verdict = CommandVerdict::refuse, .refusal_text = "Command " + caller.command + " not allowed by ACL"};
      // An answer left at its defaults lets the command through to the handler below, which is how
      // "ping" gets its reply.
      return {};
    });
    // Knows one command. Returning false leaves any other name to the application, which answers
    // "Command nothing_here not found" in the case for an unknown command. A call without "n" gets
    // 0 back, so {n: 3} yields pong 3 and {} yields pong 0.
    builder.invoke_handler([](App&, Invoke& invoke) {
      if (invoke.command != "ping") return false;
      invoke.responder.resolve(Json{{"pong", invoke.args.value("n", 0)}, {"from", invoke.window_label}});
      return true;
    });
  }

  // Looks for an exact entry anywhere in the record, so it stays true once a load has finished. To
  // wait for a second load of the same address, count the entries instead.
  bool finished(const std::string& label, const std::string& url) const {
    return std::find(loads.begin(), loads.end(), label + " finished " + url) != loads.end();
  }

  // Runs the steps on the loop and ends the application after them; the exit code of the run.
  int run(std::function<void(App&)> steps) {
    // The event callback is looked up when an event arrives, not when the run starts.
    return test::run_steps_on_loop(builder, backend, std::move(steps), [this](App& a, RunEvent& event) {
      if (on_event) on_event(a, event);
    });
  }
};

// ---------------------------------------------------------------------------------------------

TEST(GtkWindows, OwnPagePolicyAndInitScriptOrigin) {
  // One window visits two origins with the same initialization script, first the own page under a
  // content security policy and then a loopback page. The secret must exist on the first, be there
  // before the page's scripts, resist overwriting, and be absent on the second.
  Harness h;
  auto root = h.dir / "site";
  std::filesystem::create_directories(root);
  // This page has no policy, so its inline script is free to run. The pageRan flag later proves
  // that the document really executed scripts there.
  ASSERT_TRUE(common::write_file(root / "page.html",
                                 "<!doctype html><html><body><script>window.pageRan = true;</script></body></html>"));
  LoopbackServer loopback(root);
  ASSERT_NE(loopback.port(), 0) << "the loopback server did not start";
  const std::string own = "vostr://localhost/policy.html";
  const std::string outside = loopback.url("/page.html");

  // Results are gathered on the loop and compared after it. A fatal assertion inside the lambda
  // leaves just the lambda, so values not yet read stay null and fail the comparisons below.
  Json on_own, written, on_loopback;
  int code = h.run([&](App& app) {
    // The guard accepts every address, because the later step to the loopback page must not be
    // stopped by it.
    auto made = app.create_window({.label = "main",
                                   .url = own,
                                   .title = "Policy",
                                   .init_scripts = {kOriginBoundScript},
                                   .on_navigation = [](App&, const std::string&, const std::string&) { return true; }});
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(wait_for([&] { return h.finished("main", own); })) << "the own page never finished loading";
    // The secret is read in two ways: its value now, and secretSeen, which the page's first script
    // stored while the page was loading. A value now with null in secretSeen would mean the
    // initialization script ran too late.
    on_own = page_json(*h.backend, "main",
                       "return {hashed: window.hashedRan === true, unhashed: window.unhashedRan === true,"
                       " secret: window.__TEST_SECRET__ === undefined ? null : window.__TEST_SECRET__,"
                       " seenByPage: window.secretSeen ?? null,"
                       " writable: Object.getOwnPropertyDescriptor(window, '__TEST_SECRET__')?.writable ?? null,"
                       " bridge: typeof window.__VOSTREL_IPC__};");
    // Assigning to a read-only property either throws or does nothing, depending on strict mode.
    // The catch covers the first, and reading the value back covers both.
    written = page_json(*h.backend, "main",
                        "try { window.__TEST_SECRET__ = 'other'; } catch (e) {} return window.__TEST_SECRET__;");
    // The same window moves on, so its initialization script is still registered. Its check of
    // protocol and host is what must keep the global away here.
    ASSERT_TRUE(app.window("main")->navigate(outside));
    ASSERT_TRUE(wait_for([&] { return h.finished("main", outside); })) << "the loopback page never finished loading";
    // Asks for the property itself rather than its value, since a global that was defined but held
    // undefined would otherwise go unnoticed.
    on_loopback = page_json(*h.backend, "main",
                            "return {ran: window.pageRan === true, has: Object.prototype.hasOwnProperty.call(window, "
                            "'__TEST_SECRET__'), origin: location.origin};");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(on_own["hashed"], true) << "the script named by its hash did not run";
  EXPECT_EQ(on_own["unhashed"], false) << "an inline script without a hash ran";
  EXPECT_EQ(on_own["secret"], "s3cret");
  EXPECT_EQ(on_own["seenByPage"], "s3cret") << "the initialization script did not run before the page's scripts";
  EXPECT_EQ(on_own["writable"], false);
  EXPECT_EQ(on_own["bridge"], "object");
  EXPECT_EQ(written, "s3cret");
  // Without this the check for the global could pass simply because no script ran in the document.
  EXPECT_EQ(on_loopback["ran"], true);
  EXPECT_EQ(on_loopback["has"], false) << "the own-origin global reached a loopback page";
  EXPECT_EQ(on_loopback["origin"], "http://127.0.0.1:" + std::to_string(loopback.port()));
}

// Puts each kind of call through the bridge from within a page and compares the answer the page
// itself gets. A second part has the page claim another address and window in its arguments, and
// checks that the permission check is told the real ones.
TEST(GtkWindows, IpcAnswersRefusalsAndCaller) {
  struct Case {
    const char* name;
    const char* call;  // an expression giving a promise, in the page
    Json expected;     // {"ok": value} or {"err": text} or "silent"
  };
  // The first case traced: {n: 3} passes the permission check, the handler reads n, and the page
  // receives {"pong": 3, "from": "main"}, wrapped as {"ok": ...} by the probe below.
  const std::vector<Case> cases = {
      {"answered", "__VOSTREL_IPC__.invoke('ping', {n: 3})", Json{{"ok", Json{{"pong", 3}, {"from", "main"}}}}},
      {"refused by the check", "__VOSTREL_IPC__.invoke('plugin:event|listen', {event: 'x', handler: 1})",
       Json{{"err", "Command plugin:event|listen not allowed by ACL"}}},
      {"unknown command", "__VOSTREL_IPC__.invoke('nothing_here', {})",
       Json{{"err", "Command nothing_here not found"}}},
      {"arguments not an object", "__VOSTREL_IPC__.invoke('ping', [1, 2])",
       Json{{"err", invalid_argument_text("ping", "args")}}},
      // The message handler is the bridge's own: the page's world cannot post to it at all.
      {"handler out of the page's reach",
       "Promise.resolve(typeof (window.webkit && window.webkit.messageHandlers &&"
       " window.webkit.messageHandlers.vostrelIpc))",
       Json{{"ok", "undefined"}}},
  };
  Harness h;
  std::map<std::string, Json> got;
  Json claimed;
  int code = h.run([&](App& app) {
    const std::string url = "vostr://localhost/plain.html";
    ASSERT_TRUE(app.create_window({.label = "main", .url = url, .title = "IPC"}));
    ASSERT_TRUE(wait_for([&] { return h.finished("main", url); }));
    for (const auto& c : cases) {
      // Turns a resolved promise into {ok: value} and a rejected one into {err: reason}, so one
      // failing case does not stop the rest. The reason is passed on unchanged, so the comparison
      // holds when the bridge rejects with plain text rather than with an Error object.
      got[c.name] = page_json(*h.backend, "main",
                              std::string("try { const v = await (") + c.call +
                                  "); return v === 'silent' ? v : {ok: v}; } catch (e) { return {err: e}; }");
    }
    // A page cannot name its own address: the caller is the web view's page, whatever the message says.
    h.callers.clear();
    // The false names travel as ordinary arguments. As there is no "n" among them the handler
    // answers pong 0, and "from" still has to be "main".
    claimed = page_json(*h.backend, "main",
                        "try { return {ok: await __VOSTREL_IPC__.invoke('ping', {page_url: 'vostr://localhost/x.html',"
                        " label: 'other', window_label: 'other'})}; } catch (e) { return {err: e}; }");
  });
  EXPECT_EQ(code, 0);
  for (const auto& c : cases) EXPECT_EQ(got[c.name], c.expected) << c.name;
  EXPECT_EQ(claimed, (Json{{"ok", Json{{"pong", 0}, {"from", "main"}}}}));
  // Fatal, because the next lines read the first entry. The record was emptied just before the
  // call, so exactly this one caller may be in it.
  ASSERT_EQ(h.callers.size(), 1u);
  EXPECT_EQ(h.callers[0].page_url, "vostr://localhost/plain.html");
  EXPECT_EQ(h.callers[0].window_label, "main");
  EXPECT_EQ(h.callers[0].webview_label, "main");
}

// Works through one pair of windows in a fixed order: a refused navigation, two kinds of pop-up, a
// snapshot, and the close requests. Closing comes last because it hides "kept" and destroys
// "closed", while the steps before it need "kept" on show.
TEST(GtkWindows, GuardsPopupsCloseAndSnapshot) {
  Harness h;
  const std::string url = "vostr://localhost/plain.html";
  std::vector<std::string> guarded, new_windows;
  std::vector<std::string> close_requests, destroyed;
  // As the shell does: a refused close hides the window instead.
  h.on_event = [&](App& app, RunEvent& event) {
    // Just the window "kept" has its close prevented. The request of "closed" is recorded and left
    // alone, so it goes on to be destroyed and is reported through the second branch.
    if (auto* close = std::get_if<WindowCloseRequested>(&event)) {
      close_requests.push_back(close->label);
      if (close->label == "kept") {
        close->prevent();
        (void)app.window(close->label)->hide();
      }
    }
    if (auto* gone = std::get_if<WindowDestroyed>(&event)) destroyed.push_back(gone->label);
  };
  // Each script has to evaluate to true in the page, and its address has to reach the new-window
  // handler exactly once.
  struct Popup {
    const char* name;
    const char* script;
    const char* address;
  };
  // The guard would refuse the first address and allow the second. So the link case shows that a
  // pop-up stays shut even when its address is an acceptable one.
  const std::vector<Popup> popups = {
      {"window.open", "return window.open('https://example.org/popup') === null;", "https://example.org/popup"},
      {"link with a blank target", "document.getElementById('blank').click(); return true;",
       "vostr://localhost/plain.html?tab"},
  };
  std::map<std::string, Json> popup_results;
  std::map<std::string, int> toplevels_after;
  int toplevels_before = -1;
  std::string url_after_denied;
  bool outside_load_started = false;
  std::optional<std::string> png;
  // Each starts at the opposite of what is expected below, so steps that stop early cannot pass
  // these checks by default.
  bool kept_visible_after = true, kept_exists = false, closed_exists = true;

  int code = h.run([&](App& app) {
    // Records the address before deciding, so refused navigations can be counted as well as
    // allowed ones.
    auto guard = [&](App&, const std::string&, const std::string& to) {
      guarded.push_back(to);
      return to.starts_with("vostr://localhost/");
    };
    auto popup = [&](App&, const std::string&, const std::string& to) { new_windows.push_back(to); };
    // The grey of both backgrounds differs from the page's green, so the snapshot's colour check
    // can be met by the drawn page but not by an empty window.
    ASSERT_TRUE(app.create_window({.label = "kept",
                                   .url = url,
                                   .title = "Kept",
                                   .inner_size = {640, 480},
                                   .window_background = Rgba{0x20, 0x20, 0x20, 255},
                                   .webview_background = Rgba{0x20, 0x20, 0x20, 255},
                                   .on_navigation = guard,
                                   .on_new_window = popup}));
    ASSERT_TRUE(app.create_window({.label = "closed", .url = url, .title = "Closed", .inner_size = {320, 240}}));
    ASSERT_TRUE(wait_for([&] { return h.finished("kept", url) && h.finished("closed", url); }));

    // An outside address is put to the guard and refused; the page stays.
    page_json(*h.backend, "kept", "location.href = 'https://example.org/'; return true;");
    // Waiting for the guard to be asked is not enough to show that nothing loaded. The pause after
    // it gives a load that started in spite of the refusal time to enter the record.
    ASSERT_TRUE(wait_for([&] { return std::count(guarded.begin(), guarded.end(), "https://example.org/") > 0; }));
    settle(500);
    url_after_denied = *app.window("kept")->url();
    // Matches part of an entry, so a started load counts as much as a finished one.
    outside_load_started = std::any_of(h.loads.begin(), h.loads.end(),
                                       [](const std::string& l) { return l.find("example.org") != std::string::npos; });

    // Pop-ups reach the handler and open nothing.
    toplevels_before = static_cast<int>(g_list_length(gtk_window_list_toplevels()));
    for (const auto& p : popups) {
      popup_results[p.name] = page_json(*h.backend, "kept", p.script);
      // The outcome of the wait is not checked here: an address that did not arrive fails the
      // count of one below. The pause that follows leaves time for a second report or a late
      // window to appear.
      wait_for([&] { return std::count(new_windows.begin(), new_windows.end(), p.address) > 0; }, 5000);
      settle(300);
      // The caller owns the list but not the windows in it, so the list alone is freed.
      GList* list = gtk_window_list_toplevels();
      toplevels_after[p.name] = static_cast<int>(g_list_length(list));
      g_list_free(list);
    }

    // The picture arrives through a callback, so the loop has to be iterated until the flag is
    // set. Without bytes, png stays empty and the assertion after the run reports it.
    bool shot = false;
    h.backend->snapshot_png("kept", [&](std::optional<std::string> bytes) {
      png = std::move(bytes);
      shot = true;
    });
    wait_for([&] { return shot; });

    // Close requests as a window manager sends them: one refused (the window is hidden), one allowed.
    gtk_window_close(GTK_WINDOW(h.backend->native_window("kept")));
    gtk_window_close(GTK_WINDOW(h.backend->native_window("closed")));
    // Closing is handled on the loop, not within the calls above. Both requests and the one
    // destruction have to be in before the windows' state is read.
    wait_for([&] { return close_requests.size() == 2 && !destroyed.empty(); });
    // If the visibility cannot be read it counts as visible, which fails the check instead of
    // hiding the problem.
    kept_visible_after = app.window_is_visible("kept").value_or(true);
    kept_exists = app.window("kept").has_value();
    closed_exists = app.window("closed").has_value();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(url_after_denied, url);
  EXPECT_FALSE(outside_load_started);
  for (const auto& p : popups) {
    EXPECT_EQ(popup_results[p.name], true) << p.name;
    EXPECT_EQ(std::count(new_windows.begin(), new_windows.end(), p.address), 1) << p.name;
    EXPECT_EQ(toplevels_after[p.name], toplevels_before) << p.name << " opened a window";
  }
  // The pop-ups' addresses go to the new-window handler, never to the guard as navigations.
  for (const auto& p : popups) EXPECT_EQ(std::count(guarded.begin(), guarded.end(), p.address), 0) << p.name;

  // The order in which the two requests arrive does not matter here, so they are sorted before the
  // comparison.
  std::sort(close_requests.begin(), close_requests.end());
  EXPECT_EQ(close_requests, (std::vector<std::string>{"closed", "kept"}));
  EXPECT_FALSE(kept_visible_after);
  EXPECT_TRUE(kept_exists);
  EXPECT_FALSE(closed_exists);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"closed"}));

  // Fatal, because the picture is dereferenced next.
  ASSERT_TRUE(png.has_value()) << "no snapshot";
  // Written next to the test program rather than into the temporary folder, so the picture can be
  // looked at after the run. It also gives cairo a file to decode.
  auto path = test::binary_dir() / "gtk-window-snapshot.png";
  ASSERT_TRUE(common::write_file(path, *png));
  // The snapshot shows the page: its body colour fills the middle of the picture.
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  // The same numbers as the inner_size of "kept", so the snapshot covers the content area at one
  // picture pixel per unit.
  EXPECT_EQ(cairo_image_surface_get_width(image), 640);
  EXPECT_EQ(cairo_image_surface_get_height(image), 480);
  // Cairo asks for a flush before an image's memory is read directly.
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  int stride = cairo_image_surface_get_stride(image);
  std::uint32_t pixel = 0;
  // Row 240 and column 320 are the middle of a 640 by 480 picture. Rows are stride bytes apart and
  // a pixel takes 4 bytes. Cairo keeps a pixel as one 32-bit word in the machine's byte order, so
  // copying it whole gives 0xAARRGGBB, and the mask below drops the top byte.
  std::memcpy(&pixel, data + 240 * stride + 320 * 4, 4);
  EXPECT_EQ(pixel & 0xffffffu, 0x2a6f3cu) << std::hex << pixel;
  cairo_surface_destroy(image);
}

// Ends the web process under a loaded page and expects the backend to load the page again by
// itself, once, with a working bridge and a line in the event log.
TEST(GtkWindows, EndedWebProcessLoggedAndPageReloaded) {
  Harness h;
  const auto log = h.dir / "events.log";
  // Set before the application starts, so that the line about the ended process lands in this
  // case's own file.
  common::set_event_log_path(log);
  const std::string url = "vostr://localhost/plain.html";
  Json before, after;
  std::ptrdiff_t finished_loads = 0;
  int code = h.run([&](App& app) {
    ASSERT_TRUE(app.create_window({.label = "main", .url = url, .title = "Ends"}));
    ASSERT_TRUE(wait_for([&] { return h.finished("main", url); }));
    // Leaves a mark that lives just as long as this document. Finding it gone later proves that a
    // new document was loaded, beyond a mere second "finished" report.
    before = page_json(*h.backend, "main", "window.leftOver = 1; return window.leftOver;");
    ASSERT_TRUE(h.backend->terminate_web_process("main"));
    // The first load has already put one such entry in the record, so the reload is the second.
    // The number is kept and compared after the run.
    wait_for([&] { return std::count(h.loads.begin(), h.loads.end(), "main finished " + url) == 2; });
    finished_loads = std::count(h.loads.begin(), h.loads.end(), "main finished " + url);
    // A fresh page, with its bridge back.
    after =
        page_json(*h.backend, "main",
                  "return {leftOver: window.leftOver ?? null, ping: await __VOSTREL_IPC__.invoke('ping', {n: 1})};");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(finished_loads, 2) << "the page was not loaded again";
  EXPECT_EQ(after, (Json{{"leftOver", nullptr}, {"ping", Json{{"pong", 1}, {"from", "main"}}}}));
  auto text = common::read_file(log);
  ASSERT_TRUE(text) << "nothing logged";
  // The leading space and the closing newline pin the message to the end of a log line, whatever
  // stands before it. The words in brackets give the reason for the end.
  EXPECT_NE(text->find(" vostrel: a web process ended; reloading main (ended on request)\n"), std::string::npos)
      << *text;
}

TEST(GtkWindows, PageStorageStaysInMemory) {
  // Declared before the harness, so the folder is still there while the application is running and
  // being torn down.
  test::TempDir xdg;
  // Before the toolkit reads them: where a web view would keep its stores for this user.
  ::setenv("XDG_DATA_HOME", (xdg / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (xdg / "cache").c_str(), 1);
  Harness h;
  const std::string url = "vostr://localhost/plain.html";
  Json stored;
  int code = h.run([&](App& app) {
    ASSERT_TRUE(app.create_window({.label = "main", .url = url, .title = "Storage"}));
    ASSERT_TRUE(wait_for([&] { return h.finished("main", url); }));
    // Uses both localStorage and IndexedDB. The awaits run until the database's transaction has
    // completed, so the data really is stored before the script returns.
    stored = page_json(*h.backend, "main",
                       "localStorage.setItem('k', 'v');"
                       "const db = await new Promise((ok, no) => { const r = indexedDB.open('d', 1);"
                       "  r.onupgradeneeded = () => r.result.createObjectStore('s');"
                       "  r.onsuccess = () => ok(r.result); r.onerror = () => no(String(r.error)); });"
                       "await new Promise((ok) => { const t = db.transaction('s', 'readwrite');"
                       "  t.objectStore('s').put('v', 'k'); t.oncomplete = ok; });"
                       "return localStorage.getItem('k');");
    // Time for a store that is written late to reach the disk, where the search below would find
    // it.
    settle(500);
  });
  EXPECT_EQ(code, 0);
  // Shows that storing worked. Otherwise an empty folder could just mean that the page was unable
  // to store anything.
  EXPECT_EQ(stored, "v") << "the page could not store anything";
  std::vector<std::string> kept;
  for (const auto* sub : {"data", "cache/platform_gtk_tests"}) {
    // With an error code a folder that does not exist ends the loop instead of throwing. That is a
    // good result here: no folder means that nothing was written to it.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(xdg / sub, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) kept.push_back(it->path().string());
  }
  EXPECT_EQ(kept, std::vector<std::string>{}) << "web-view stores were written to disk";
}

// Processes below this one whose name starts so, by pid.
std::vector<std::string> descendants_named(std::string_view prefix) {
  // Reads /proc once into two tables keyed by pid, the parent and the name, and then climbs from
  // each matching process towards this one. Helpers may stand between the two, so looking at
  // direct children alone would not do.
  std::map<std::string, std::string> parent, name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto pid = entry.path().filename().string();
    // /proc also holds entries that are not processes; those have a name with something other than
    // digits in it.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = common::read_file(entry.path() / "stat");
    // A process can end between the listing and this read, which is no error.
    if (!stat) continue;
    // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
    // brackets. The first opening and the last closing bracket therefore mark it: "42 (a) b) S 7"
    // gives the name "a) b", state S and parent 7.
    auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) continue;
    name[pid] = stat->substr(open + 1, close - open - 1);
    std::string state, ppid;
    // Skips the closing bracket and the space after it, so the state and the parent's pid are the
    // first two words.
    std::istringstream rest(stat->substr(close + 2));
    rest >> state >> ppid;
    // A process that has ended but was not yet collected by its parent gets no entry, so it is
    // neither reported nor climbed through.
    if (state != "Z") parent[pid] = ppid;
  }
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  for (const auto& [pid, ppid] : parent) {
    if (!name[pid].starts_with(prefix)) continue;
    // Climbs until it meets this process or a pid without an entry. With this process as 100, a
    // helper 120 below it and a web process 130 below that, the climb from 130 goes 120, then 100,
    // and 130 is reported. The first process's parent is 0, which has no entry, so other climbs
    // end as well.
    for (std::string up = ppid; parent.contains(up); up = parent[up])
      if (up == self) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

TEST(GtkWindows, WebProcessRunsConfined) {
  Harness h;
  const std::string url = "vostr://localhost/plain.html";
  std::vector<std::string> web_processes;
  int code = h.run([&](App& app) {
    ASSERT_TRUE(app.create_window({.label = "main", .url = url, .title = "Confined"}));
    ASSERT_TRUE(wait_for([&] { return h.finished("main", url); }));
    // The kernel keeps 15 characters of a process name, so "WebKitWebProcess" with its 16 shows up
    // without the last letter.
    web_processes = descendants_named("WebKitWebProces");
  });
  EXPECT_EQ(code, 0);
  // Fatal, since the loop below would pass without checking anything on an empty list.
  ASSERT_FALSE(web_processes.empty()) << "no web process below this one";
  std::error_code ec;
  // The link's target names the mount namespace, and two processes in the same namespace have the
  // same target. A differing one means a file system view of its own.
  auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
  for (const auto& pid : web_processes) {
    auto theirs = std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", ec);
    EXPECT_NE(theirs, own) << "web process " << pid << " shares this process's file system view";
  }
}

// Creates four windows that each differ in a few settings, reads the settings back from GTK rather
// than from the backend's own records, and then changes two of the windows through their handles.
TEST(GtkWindows, WindowSettingsReachTheToolkit) {
  // The expected values are written out next to the configuration instead of being derived from
  // it, so the defaults of settings a case leaves out are checked too.
  struct Case {
    const char* label;
    WindowConfig config;
    bool visible, resizable, decorated, skip_taskbar;
    PhysicalSize size;
  };
  const std::string url = "vostr://localhost/plain.html";
  const std::vector<Case> cases = {
      {"plain",
       {.label = "plain", .url = url, .title = "Plain", .inner_size = {400, 300}},
       true,
       true,
       true,
       false,
       {400, 300}},
      {"fixed",
       {.label = "fixed", .url = url, .title = "Fixed", .inner_size = {500, 320}, .resizable = false},
       true,
       false,
       true,
       false,
       {500, 320}},
      {"bare",
       {.label = "bare",
        .url = url,
        .title = "Bare",
        .inner_size = {300, 200},
        .decorations = false,
        .skip_taskbar = true},
       true,
       true,
       false,
       true,
       {300, 200}},
      {"hidden",
       {.label = "hidden", .url = url, .title = "Hidden", .inner_size = {320, 240}, .visible = false},
       false,
       true,
       true,
       false,
       {320, 240}},
  };
  Harness h;
  struct Seen {
    bool visible = false, resizable = false, decorated = false, skip_taskbar = false;
    PhysicalSize size{};
    std::string title;
  };
  std::map<std::string, Seen> seen;
  Seen retitled, shown_after;
  int code = h.run([&](App& app) {
    for (const auto& c : cases) ASSERT_TRUE(app.create_window(c.config)) << c.label;
    // The hidden window is waited for like the others: it has to load its page without being
    // shown.
    ASSERT_TRUE(wait_for([&] {
      return std::all_of(cases.begin(), cases.end(), [&](const Case& c) { return h.finished(c.label, url); });
    }));
    settle(200);  // window sizes settle once mapped
    // Takes a full reading of one window. A visibility or size that cannot be read becomes false
    // or an empty size, which then differs from the expected value.
    auto read = [&](const std::string& label) {
      auto* window = GTK_WINDOW(h.backend->native_window(label));
      return Seen{.visible = app.window_is_visible(label).value_or(false),
                  .resizable = gtk_window_get_resizable(window) != FALSE,
                  .decorated = gtk_window_get_decorated(window) != FALSE,
                  .skip_taskbar = gtk_window_get_skip_taskbar_hint(window) != FALSE,
                  .size = app.window(label)->inner_size().value_or(PhysicalSize{}),
                  .title = gtk_window_get_title(window)};
    };
    for (const auto& c : cases) seen[c.label] = read(c.label);
    // Later changes through the window handle.
    ASSERT_TRUE(app.window("plain")->set_title("Plain, renamed"));
    ASSERT_TRUE(app.window("plain")->set_size({420, 310}));
    // A new size takes effect through the loop, so it is polled for. A timeout is not reported
    // here; the reading taken next is compared after the run.
    wait_for([&] { return read("plain").size == PhysicalSize{420, 310}; }, 3000);
    retitled = read("plain");
    ASSERT_TRUE(app.window("hidden")->show());
    wait_for([&] { return read("hidden").visible; }, 3000);
    shown_after = read("hidden");
  });
  EXPECT_EQ(code, 0);
  for (const auto& c : cases) {
    const auto& s = seen[c.label];
    EXPECT_EQ(s.visible, c.visible) << c.label;
    EXPECT_EQ(s.resizable, c.resizable) << c.label;
    EXPECT_EQ(s.decorated, c.decorated) << c.label;
    EXPECT_EQ(s.skip_taskbar, c.skip_taskbar) << c.label;
    // Also holds for the hidden window, which has to report 320x240 although it was not shown.
    EXPECT_EQ(s.size, c.size) << c.label << " is " << s.size.width << "x" << s.size.height;
    EXPECT_EQ(s.title, c.config.title) << c.label;
  }
  EXPECT_EQ(retitled.title, "Plain, renamed");
  EXPECT_EQ(retitled.size, (PhysicalSize{420, 310}));
  EXPECT_TRUE(shown_after.visible);
}

// Clicks links that ask for a download, one to a data address and one to an own page, and expects
// no file under the user's home folder, which is pointed at a temporary one.
TEST(GtkWindows, PageDownloadsAreNotKept) {
  test::TempDir home;
  // Before the toolkit reads them: where a download would land.
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", (home / "downloads").c_str(), 1);
  struct Case {
    const char* name;
    const char* href;
  };
  const std::vector<Case> cases = {
      {"data address", "data:text/plain,hello"},
      {"own page", "vostr://localhost/plain.html"},
  };
  // Created after the environment is set, so the backend and the toolkit start with the temporary
  // home folder.
  Harness h;
  const std::string url = "vostr://localhost/plain.html";
  int code = h.run([&](App& app) {
    ASSERT_TRUE(app.create_window({.label = "main", .url = url, .title = "Downloads"}));
    ASSERT_TRUE(wait_for([&] { return h.finished("main", url); }));
    for (const auto& c : cases)
      page_json(*h.backend, "main",
                std::string("const a = document.createElement('a'); a.href = '") + c.href +
                    "'; a.download = 'kept.txt'; document.body.appendChild(a); a.click(); return true;");
    // There is no event to wait for when nothing should happen, so this is simply enough time for
    // a small download to be written.
    settle(1500);
  });
  EXPECT_EQ(code, 0);
  std::vector<std::string> kept;
  std::error_code ec;
  // Searches the whole folder by the start of the name, so a renamed copy such as "kept (1).txt"
  // is found as well. Other files the toolkit may leave there do not count.
  for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with("kept"))
      kept.push_back(it->path().string());
  EXPECT_EQ(kept, std::vector<std::string>{}) << "a page download was written";
}

// ---- The tray, read back as a panel reads it

struct MenuEntry {
  // The number the menu goes by on the bus. A click has to name this, not the id given to
  // create_tray.
  int id = 0;
  std::string label;
  bool enabled = true;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// Walks a menu layout depth first, so entries come out in menu order. A node is a triple of id,
// properties and a list of children. The root is the menu itself and adds no entry; separators and
// nodes without a label are passed over, but their children are still visited.
void collect_entries(GVariant* node, std::vector<MenuEntry>& out, bool root) {
  gint32 id = 0;
  g_variant_get_child(node, 0, "i", &id);
  GVariant* props = g_variant_get_child_value(node, 1);
  const char* label = nullptr;
  // A property at its default may be left out of the layout, and a failed lookup leaves the
  // variable as it was. An entry without "enabled" therefore counts as enabled.
  gboolean enabled = TRUE;
  g_variant_lookup(props, "enabled", "b", &enabled);
  const char* type = nullptr;
  bool separator = g_variant_lookup(props, "type", "&s", &type) && type && std::string_view(type) == "separator";
  // The label points into the properties' own memory, so it is copied into the entry before they
  // are released.
  if (!root && !separator && g_variant_lookup(props, "label", "&s", &label))
    out.push_back(MenuEntry{.id = id, .label = label ? label : "", .enabled = enabled != FALSE});
  g_variant_unref(props);
  GVariant* children = g_variant_get_child_value(node, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children come wrapped in a variant each, so there are two references to release: the wrapper
    // and the node inside it.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    collect_entries(child, out, false);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

// Asks for the layout from the root, 0, to any depth, -1, and with an empty list of property
// names, which means all of them. On a failed call the list is empty and the error holds the text.
std::vector<MenuEntry> read_menu(GDBusConnection* bus, const char* path, std::string& error) {
  test::BusReply reply;
  test::own_bus_call(bus, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, nullptr), reply);
  std::vector<MenuEntry> entries;
  // Cleared on each call, so repeated reading leaves the outcome of the last one and failures from
  // before the menu was exported do not linger.
  error.clear();
  if (!reply.value) {
    error = reply.error;
    return entries;
  }
  // The reply is a revision number followed by the layout, hence child 1.
  GVariant* layout = g_variant_get_child_value(reply.value, 1);
  collect_entries(layout, entries, true);
  g_variant_unref(layout);
  return entries;
}

// Follows a tray through its life as seen from the bus: the first menu, title and icon, changes
// from two threads, a new icon, the same icon again, and a click that has to come back to the
// application.
TEST(GtkWindows, TrayMenuOverSessionBus) {
  Harness h;
  constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/vostrel_tray/Menu";
  constexpr const char* kItemPath = "/org/ayatana/NotificationItem/vostrel_tray";
  std::vector<std::string> clicked;
  std::vector<MenuEntry> first, changed;
  std::string first_title, changed_title, error;
  // A PNG signature followed by a word. The case compares the files' bytes, so no real picture is
  // needed; the differing words are what make the two icons different.
  const std::string kFirstIcon = std::string("\x89PNG\r\n\x1a\n", 8) + "first";
  const std::string kSecondIcon = std::string("\x89PNG\r\n\x1a\n", 8) + "second";
  std::string first_icon, second_icon, same_again_icon;
  // Icon files in the folder, by path, with their contents.
  auto icon_files = [&] {
    // Other files in the folder are left out by the name's start. An unreadable file gets a text
    // that matches neither icon, so it shows up in the comparison.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(h.dir.path()))
      if (entry.path().filename().string().starts_with("vostrel-tray-tray-icon"))
        files[entry.path().string()] = common::read_file(entry.path()).value_or("<unreadable>");
    return files;
  };
  std::map<std::string, std::string> first_files, second_files;
  using Items = std::vector<std::pair<std::string, bool>>;
  // Leaves the ids out of the comparison, since those are handed out on the other side of the bus.
  auto labels = [](const std::vector<MenuEntry>& entries) {
    Items out;
    for (const auto& e : entries) out.emplace_back(e.label, e.enabled);
    return out;
  };
  const Items kChangedItems{{"Status: Ready · 2 apps", true}, {"Open dashboard", false}, {"Quit", true}};
  int code = h.run([&](App& app) {
    auto tray = app.create_tray({.id = "vostrel-tray",
                                 .tooltip = "Vostrel",
                                 .icon_png = kFirstIcon,
                                 .menu = {{.id = "status", .text = "Status: Starting…", .enabled = false},
                                          MenuItemSpec::make_separator(),
                                          {.id = "dashboard", .text = "Open dashboard"},
                                          {.id = "quit", .text = "Quit"}},
                                 .on_menu_event = [&](App&, const std::string& item) { clicked.push_back(item); }});
    ASSERT_TRUE(tray) << tray.error();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "no session bus";
    // The indicator exports its objects from the loop and sends changes in batches: read until the
    // expected state shows or the time is up, then compare.
    wait_for([&] { return !(first = read_menu(bus, kMenuPath, error)).empty(); }, 5000);
    first_title = test::indicator_property(bus, kItemPath, "Title");
    first_icon = test::indicator_property(bus, kItemPath, "IconName");
    first_files = icon_files();

    // Changes from the loop thread and, posted, from another thread.
    ASSERT_TRUE(tray->item("status")->set_text("Status: Ready · 2 apps"));
    ASSERT_TRUE(tray->item("status")->set_enabled(true));
    std::thread other([handle = *tray] {
      (void)handle.item("dashboard")->set_enabled(false);
      (void)handle.set_tooltip("Vostrel — ready");
    });
    // Joined before the loop is iterated again, which works because calls from another thread are
    // posted to the loop. If they waited for the loop to carry them out, this line would block for
    // ever.
    other.join();
    // Menu and title are separate reads and may change at different moments, so both are read
    // afresh on each round and have to match in the same one.
    wait_for(
        [&] {
          changed = read_menu(bus, kMenuPath, error);
          changed_title = test::indicator_property(bus, kItemPath, "Title");
          return labels(changed) == kChangedItems && changed_title == "Vostrel — ready";
        },
        5000);

    // A new picture is a new file the indicator is pointed at; the old one goes.
    ASSERT_TRUE(tray->set_icon(kSecondIcon));
    wait_for([&] { return (second_icon = test::indicator_property(bus, kItemPath, "IconName")) != first_icon; }, 5000);
    second_files = icon_files();
    // The same bytes must not lead to a new file name. As no change is expected there is nothing
    // to wait for, just a short pause before the name is read again.
    ASSERT_TRUE(tray->set_icon(kSecondIcon));
    settle(100);
    same_again_icon = test::indicator_property(bus, kItemPath, "IconName");

    // A click as the panel sends it.
    auto quit = std::find_if(changed.begin(), changed.end(), [](const MenuEntry& e) { return e.label == "Quit"; });
    // Without a "Quit" entry no click is sent, and the empty list of clicks fails the comparison
    // below.
    if (quit != changed.end()) {
      test::BusReply reply;
      // The arguments are the entry's number, the event's name, a value that goes with it and a
      // time stamp.
      test::own_bus_call(bus, kMenuPath, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", quit->id, "clicked", g_variant_new_int32(0), 0u), reply);
      wait_for([&] { return !clicked.empty(); }, 5000);
    }
    g_object_unref(bus);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error, "");
  // Exactly one file, at the path the indicator gives as its icon name and with the icon's bytes.
  // The next line asks the same after the change, so the first file must be gone by then.
  EXPECT_EQ(first_files, (std::map<std::string, std::string>{{first_icon, kFirstIcon}}));
  EXPECT_EQ(second_files, (std::map<std::string, std::string>{{second_icon, kSecondIcon}}));
  EXPECT_NE(first_icon, second_icon);
  EXPECT_EQ(same_again_icon, second_icon);
  // Three entries out of four items: the separator is not listed.
  EXPECT_EQ(labels(first), (Items{{"Status: Starting…", false}, {"Open dashboard", true}, {"Quit", true}}));
  EXPECT_EQ(labels(changed), kChangedItems);
  EXPECT_EQ(first_title, "Vostrel");
  EXPECT_EQ(changed_title, "Vostrel — ready");
  // One click, reported under the id given to create_tray rather than the entry's text or its
  // number on the bus.
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit"}));
}

}  // namespace
}  // namespace vostrel::platform::app
