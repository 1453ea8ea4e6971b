// Who the bridge trusts, in real web views: the real grant check, the wizard's init script and the
// shell's navigation guard, with the runtime's assistant interface played by a python server on
// 127.0.0.1:5173 (a network namespace of its own). Only a document that is an own page when its
// scripts start gets the run key and the wizard secret: not a loopback page that is still running
// while the window already reports an own address, not a frame of any kind, not an error page;
// no page can read the key by wrapping globals, and no other page can frame an own page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/json.hpp"
#include "common/own_origin.hpp"
#include "context/framework_join.hpp"
#include "context/window_grant.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/nav_guards.hpp"
#include "support/gtk_loop.hpp"
#include "support/gtk_page.hpp"
#include "support/gtk_run.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::platform::app {
namespace {

using common::Json;
using test::page_json;
using test::wait_for;

const std::string kSecret(64, 'd');
const std::string kLoading = "vostr://localhost/loading.html";
const std::string kFramed = "vostr://localhost/framed.html";

// The own pages: each holds one blank frame, so a document that frames one can count it, and
// tells whether it saw the secret when its own first script ran.
PageResponse own_page(std::string_view) {
  return PageResponse{.status = 200,
                      .content_type = "text/html",
                      .headers = {},
                      .body =
                          "<!doctype html><html><body><iframe src=\"about:blank\"></iframe><script>"
                          "window.seenAtStart = typeof window.__VOSTREL_WIZARD_SECRET__;</script></body></html>"};
}

// The pages of the loopback interface. Each call a page makes names what it is in its command.
constexpr const char* kRacePage = R"HTML(<!doctype html><html><body><script>
function call(cmd) { window.__VOSTREL_IPC__.invoke(cmd, {}).catch(function () {}); }
addEventListener("pagehide", function () { call("from_pagehide"); });
setInterval(function () { call("from_timer"); }, 1);
location.href = "/redirect";
</script></body></html>)HTML";

// Wraps every global a call could pass through, before the bridge is used.
constexpr const char* kCapturePage = R"HTML(<!doctype html><html><body><script>
window.seen = [];
var stringify = JSON.stringify;
JSON.stringify = function () {
  var t = stringify.apply(JSON, arguments); window.seen.push(String(t)); return t;
};
var parse = JSON.parse;
JSON.parse = function (t) { window.seen.push(String(t)); return parse.apply(JSON, arguments); };
var dispatch = EventTarget.prototype.dispatchEvent;
EventTarget.prototype.dispatchEvent = function (e) {
  window.seen.push(String(e && e.detail)); return dispatch.call(this, e);
};
var Custom = window.CustomEvent;
window.CustomEvent = function (name, init) {
  window.seen.push(String(init && init.detail)); return new Custom(name, init);
};
["vostrel-ipc-call", "vostrel-ipc-reply", "message"].forEach(function (name) {
  window.addEventListener(name, function (e) { window.seen.push(String(e.detail || e.data)); }, true);
});
var handlers = window.webkit && window.webkit.messageHandlers;
window.handlerReachable = !!(handlers && handlers.vostrelIpc);
if (window.handlerReachable) {
  var post = handlers.vostrelIpc.postMessage;
  handlers.vostrelIpc.postMessage = function (m) {
    window.seen.push(String(m)); return post.call(handlers.vostrelIpc, m);
  };
}
</script></body></html>)HTML";

// What a window holds of the bridge, as a function expression over the window.
constexpr const char* kLook =
    "(function (w) { var h = w.webkit && w.webkit.messageHandlers;"
    " return {ipc: typeof w.__VOSTREL_IPC__, secret: typeof w.__VOSTREL_WIZARD_SECRET__,"
    " handler: !!(h && h.vostrelIpc)}; })";

// A loopback page with a frame of each kind that is not a document of an address of its own. The
// frames of its origin are looked at from the page; the data: frame, of no origin, reports itself.
std::string frames_page() {
  const std::string data_probe =
      std::string("parent.postMessage(JSON.stringify(Object.assign({kind: 'data'}, ") + kLook + "(window))), '*');";
  std::string data_url = "data:text/html,<script>" + data_probe + "</script>";
  std::string escaped;
  for (char c : data_url) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  return "<!doctype html><html><body><script>window.reports = {};"
         "addEventListener('message', function (e) { var r = JSON.parse(e.data); window.reports[r.kind] = r; });"
         "</script>"
         "<iframe id=\"srcdoc\" srcdoc=\"<p>s</p>\"></iframe>"
         "<iframe id=\"blank\" src=\"about:blank\"></iframe>"
         "<iframe id=\"data\" src=\"" +
         escaped +
         "\"></iframe>"
         "<iframe id=\"blob\"></iframe><script>"
         "document.getElementById('blob').src = URL.createObjectURL(new Blob(['<p>b</p>'], {type: 'text/html'}));"
         "addEventListener('load', function () { ['srcdoc', 'blank', 'blob'].forEach(function (kind) {"
         "  window.reports[kind] = Object.assign({kind: kind}, " +
         std::string(kLook) +
         "(document.getElementById(kind).contentWindow)); }); });"
         "</script></body></html>";
}

constexpr const char* kFrameOwnPage =
    "<!doctype html><html><body><iframe src=\"vostr://localhost/framed.html\">"
    "</iframe></body></html>";

// The runtime's assistant interface on its fixed port: the pages above, and "/redirect", which
// sends the window on to the own loading page.
class InterfaceServer {
 public:
  explicit InterfaceServer(const common::Path& root) {
    std::ofstream(root / "race.html") << kRacePage;
    std::ofstream(root / "capture.html") << kCapturePage;
    std::ofstream(root / "frames.html") << frames_page();
    std::ofstream(root / "frame-own.html") << kFrameOwnPage;
    std::string command =
        "exec python3 -c '\n"
        "import http.server,functools,os,sys\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "  def do_GET(self):\n"
        "    if self.path == \"/redirect\":\n"
        "      self.send_response(302);self.send_header(\"Location\",\"" +
        kLoading +
        "\")\n"
        "      self.send_header(\"Content-Length\",\"0\");self.end_headers();return\n"
        "    super().do_GET()\n"
        "  def log_message(self,*a): pass\n"
        "h=functools.partial(H,directory=sys.argv[1])\n"
        "s=http.server.ThreadingHTTPServer((\"127.0.0.1\",5173),h)\n"
        "print(os.getpid(),flush=True)\n"
        "s.serve_forever()' '" +
        root.string() + "'";
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = 0;
  }
  ~InterfaceServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  bool up() const { return pid_ > 0; }
  static std::string url(const std::string& path) { return "http://127.0.0.1:5173" + path; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

// The shell's pieces around one window "main": the real grant, the wizard's init script and the
// shell's guard (the interface counts as healthy). Every call the grant is asked about and every
// command a handler ran are recorded.
struct Bridge {
  test::TempDir dir{"gtk-bridge"};
  InterfaceServer server{dir.path()};
  std::shared_ptr<GtkBackend> backend = std::make_shared<GtkBackend>(GtkBackendOptions{.icon_dir = dir.path()});
  AppBuilder builder;
  std::vector<std::string> loads;  // "started|finished <url>"
  std::vector<CommandCaller> asked;
  std::vector<std::string> handled;
  std::string run_key, remote_key;

  Bridge() {
    builder.page_server(own_page);
    builder.permission_check(
        [this, grant = context::window_grant_check(context::build_window_grant())](const CommandCaller& caller) {
          asked.push_back(caller);
          return grant(caller);
        });
    builder.invoke_handler([this](App&, Invoke& invoke) {
      handled.push_back(invoke.command);
      invoke.responder.resolve(Json("pong"));
      return true;
    });
    builder.on_page_load([this](App&, const std::string&, const std::string& url, PageLoadPhase phase) {
      loads.push_back((phase == PageLoadPhase::started ? "started " : "finished ") + url);
    });
  }
  bool finished(const std::string& url) const {
    return std::find(loads.begin(), loads.end(), "finished " + url) != loads.end();
  }
  // Sends the window to the address and waits until a load of it has finished.
  bool visit(App& app, const std::string& url) {
    return app.window("main")->navigate(url) && wait_for([&] { return finished(url); });
  }
  std::size_t arrived(const std::string& command) const {
    return std::count_if(asked.begin(), asked.end(), [&](const CommandCaller& c) { return c.command == command; });
  }
  int run(std::function<void(App&)> steps) {
    return test::run_steps_on_loop(builder, backend, [this, steps = std::move(steps)](App& app) {
      run_key = app.run_key();
      remote_key = app.remote_key();
      steps(app);
    });
  }
  // The shell's guard of its windows, over a context whose guards find only 5173 healthy.
  std::shared_ptr<shell::ShellContext> shell_context =
      shell::make_shell_context(std::make_shared<shell::ShellState>(),
                                {.ui_port_healthy = [](std::uint16_t port) { return port == 5173; }})
          .value();
  std::expected<Window, std::string> open(App& app, const std::string& url, NavigationGuard guard = {}) {
    if (!guard) guard = shell::window_navigation_guard(shell_context);
    return app.create_window({.label = "main",
                              .url = url,
                              .title = "Bridge",
                              .init_scripts = {shell::wizard_init_script(kSecret)},
                              .on_navigation = std::move(guard)});
  }
};

// What the window's document is, what it holds and what its application command gets.
constexpr const char* kDocumentProbe =
    "let call; try { call = {ok: await __VOSTREL_IPC__.invoke('ping', {})}; } catch (e) { call = {err: String(e)}; }"
    " return {origin: self.origin, href: location.href, secret: window.__VOSTREL_WIZARD_SECRET__ ?? null, call};";

TEST(GtkBridge, APageStillRunningWhileTheWindowLoadsAnOwnPageIsNeverLocal) {
  Bridge b;
  ASSERT_TRUE(b.server.up()) << "the interface server did not start";
  Json after;
  int code = b.run([&](App& app) {
    ASSERT_TRUE(b.open(app, InterfaceServer::url("/race.html")));
    // The loopback page posts from its timer until it is gone, and once more from pagehide; by
    // then the window reports the own address.
    ASSERT_TRUE(wait_for([&] { return b.arrived("from_pagehide") > 0 && b.finished(kLoading); }))
        << "the loopback page's pagehide call or the own page never came";
    after = page_json(*b.backend, "main", kDocumentProbe);
  });
  EXPECT_EQ(code, 0);
  std::size_t under_own_address = 0;
  for (const auto& c : b.asked) {
    if (c.command == "ping") continue;
    if (common::is_own_origin_url(c.page_url)) ++under_own_address;
    EXPECT_FALSE(c.carries_run_key) << c.command << " at " << c.page_url;
    EXPECT_TRUE(c.carries_remote_key) << c.command << " at " << c.page_url;
  }
  EXPECT_GT(under_own_address, 0u) << "no call of the loopback page arrived while the window showed the own address";
  EXPECT_EQ(std::count(b.handled.begin(), b.handled.end(), "from_timer"), 0);
  EXPECT_EQ(std::count(b.handled.begin(), b.handled.end(), "from_pagehide"), 0);
  // Whatever document the window ends on: only the own page holds the secret and has its command
  // answered; an error page under the own address holds nothing.
  if (after["origin"] == common::kOwnOrigin) {
    EXPECT_EQ(after["secret"], kSecret) << after.dump();
    EXPECT_EQ(after["call"], (Json{{"ok", "pong"}})) << after.dump();
  } else {
    EXPECT_EQ(after["secret"], nullptr) << after.dump();
    EXPECT_EQ(after["call"], (Json{{"err", context::refusal_text("ping")}})) << after.dump();
  }
}

TEST(GtkBridge, NoWrappedGlobalShowsAPageTheKeys) {
  Bridge b;
  ASSERT_TRUE(b.server.up()) << "the interface server did not start";
  const std::string page = InterfaceServer::url("/capture.html");
  Json result;
  int code = b.run([&](App& app) {
    ASSERT_TRUE(b.open(app, page));
    ASSERT_TRUE(wait_for([&] { return b.finished(page); })) << "the loopback page never finished loading";
    result = page_json(*b.backend, "main",
                       "const out = {};"
                       "for (const cmd of ['ping', 'plugin:event|listen']) {"
                       "  try { out[cmd] = {ok: await __VOSTREL_IPC__.invoke(cmd, {event: 'x', handler: 1})}; }"
                       "  catch (e) { out[cmd] = {err: String(e)}; } }"
                       "return {calls: out, seen: window.seen, handlerReachable: window.handlerReachable};");
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(result.is_object()) << result.dump();
  // Both calls are answered, refused: a page that is not an own page never waits for ever.
  EXPECT_EQ(result["calls"]["ping"], (Json{{"err", context::refusal_text("ping")}}));
  EXPECT_EQ(result["calls"]["plugin:event|listen"], (Json{{"err", context::refusal_text("plugin:event|listen")}}));
  EXPECT_EQ(result["handlerReachable"], false) << "the page's world reaches the bridge's message handler";
  ASSERT_FALSE(b.run_key.empty());
  for (const auto& text : result["seen"]) {
    const std::string seen = text.get<std::string>();
    EXPECT_EQ(seen.find(b.run_key), std::string::npos) << "a wrapped global showed the run key: " << seen;
    EXPECT_EQ(seen.find(b.remote_key), std::string::npos) << "a wrapped global showed the remote key: " << seen;
  }
  EXPECT_TRUE(b.handled.empty());
}

TEST(GtkBridge, NoOtherPageFramesAnOwnPage) {
  Bridge b;
  ASSERT_TRUE(b.server.up()) << "the interface server did not start";
  const std::string page = InterfaceServer::url("/frame-own.html");
  Json framed, own_top;
  int code = b.run([&](App& app) {
    ASSERT_TRUE(b.open(app, page));
    // The window's load ends once its frame's load has ended, loaded or refused.
    ASSERT_TRUE(wait_for([&] { return b.finished(page); })) << "the loopback page never finished loading";
    // An own page holds one frame: a frame that holds it shows that frame.
    framed = page_json(*b.backend, "main", "return frames[0].length;");
    // The same own page as the window's document loads with its frame.
    ASSERT_TRUE(b.visit(app, kFramed)) << "the own page never finished loading";
    own_top = page_json(*b.backend, "main", "return {frames: frames.length, seenAtStart: window.seenAtStart};");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(framed, 0) << "a loopback page framed an own page";
  EXPECT_EQ(own_top, (Json{{"frames", 1}, {"seenAtStart", "string"}}));
}

TEST(GtkBridge, FramesOfEveryKindGetNoBridgeNoSecretAndNoHandler) {
  Bridge b;
  ASSERT_TRUE(b.server.up()) << "the interface server did not start";
  const std::string page = InterfaceServer::url("/frames.html");
  Json loopback_frames, own_frames;
  int code = b.run([&](App& app) {
    // The shell's guards refuse data: and blob: frames already; without a guard the bridge alone
    // decides what a frame gets.
    ASSERT_TRUE(b.open(app, page, [](App&, const std::string&, const std::string&) { return true; }));
    ASSERT_TRUE(wait_for([&] {
      if (!b.finished(page)) return false;
      loopback_frames = page_json(*b.backend, "main", "return window.reports;");
      return loopback_frames.is_object() && loopback_frames.size() == 4;
    })) << "the frames' reports never came: "
        << loopback_frames.dump();
    // An own page's frames of the same kinds share its origin: what they hold.
    ASSERT_TRUE(b.visit(app, kLoading)) << "the own page never finished loading";
    own_frames = page_json(*b.backend, "main", std::string("const look = ") + kLook + R"JS(;
      const made = (attrs) => new Promise((done) => {
        const f = document.createElement('iframe');
        Object.assign(f, attrs);
        f.onload = () => done(f.contentWindow);
        document.body.appendChild(f);
      });
      const blob = URL.createObjectURL(new Blob(['<p>b</p>'], {type: 'text/html'}));
      return {blank: look(await made({src: 'about:blank'})), srcdoc: look(await made({srcdoc: '<p>x</p>'})),
              blob: look(await made({src: blob})), top: look(window)};)JS");
  });
  EXPECT_EQ(code, 0);
  for (const std::string kind : {"srcdoc", "blank", "data", "blob"}) {
    EXPECT_EQ(loopback_frames[kind],
              (Json{{"kind", kind}, {"ipc", "undefined"}, {"secret", "undefined"}, {"handler", false}}))
        << kind;
  }
  const Json nothing = {{"ipc", "undefined"}, {"secret", "undefined"}, {"handler", false}};
  EXPECT_EQ(own_frames["blank"], nothing);
  EXPECT_EQ(own_frames["srcdoc"], nothing);
  EXPECT_EQ(own_frames["blob"], nothing);
  EXPECT_EQ(own_frames["top"], (Json{{"ipc", "object"}, {"secret", "string"}, {"handler", false}}));
}

TEST(GtkBridge, TheOwnPageKeepsItsKeyItsSecretAndItsCommands) {
  Bridge b;
  ASSERT_TRUE(b.server.up()) << "the interface server did not start";
  Json own, loopback, own_again;
  int code = b.run([&](App& app) {
    ASSERT_TRUE(b.open(app, kLoading));
    ASSERT_TRUE(wait_for([&] { return b.finished(kLoading); })) << "the own page never finished loading";
    own = page_json(*b.backend, "main", kDocumentProbe);
    const std::string page = InterfaceServer::url("/capture.html");
    ASSERT_TRUE(b.visit(app, page)) << "the loopback page never finished loading";
    loopback = page_json(*b.backend, "main", kDocumentProbe);
    // Back on an own page by history: a document of its own again, with the run key again.
    (void)page_json(*b.backend, "main", "history.back(); return true;");
    ASSERT_TRUE(wait_for([&] { return std::count(b.loads.begin(), b.loads.end(), "finished " + kLoading) == 2; }))
        << "the own page never came back";
    own_again = page_json(*b.backend, "main", kDocumentProbe);
  });
  EXPECT_EQ(code, 0);
  const Json expected_own = {
      {"origin", common::kOwnOrigin}, {"href", kLoading}, {"secret", kSecret}, {"call", {{"ok", "pong"}}}};
  EXPECT_EQ(own, expected_own);
  EXPECT_EQ(own_again, expected_own);
  EXPECT_EQ(loopback["secret"], nullptr);
  EXPECT_EQ(loopback["call"], (Json{{"err", context::refusal_text("ping")}}));
  EXPECT_EQ(std::count(b.handled.begin(), b.handled.end(), "ping"), 2);
}

}  // namespace
}  // namespace vostrel::platform::app
