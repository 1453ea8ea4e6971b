// The shell's own origin in real web views: only "vostr://localhost" pages get the wizard secret and
// an answer to an application command. A local server on "vostr.localhost:PORT" (the web view
// resolves every "*.localhost" name to the loopback address) gets neither, and no shell window
// navigates to it. Runs on a virtual display in a network namespace of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/bootstrap_app.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "context/framework_join.hpp"
#include "context/window_grant.hpp"
#include "platform/app/gtk/gtk_backend.hpp"
#include "shell/shell_setup.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/windows/shell_windows.hpp"
#include "support/gtk_loop.hpp"
#include "support/gtk_page.hpp"
#include "support/gtk_run.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::shell {
namespace {

using common::Json;
using platform::app::App;
using platform::app::AppBuilder;
using platform::app::GtkBackend;
using platform::app::Invoke;
using platform::app::PageLoadPhase;
using platform::app::PageResponse;
using vostrel::test::wait_for;

const std::string kSecret(64, 'e');

// Every own page tells whether it saw the secret when its own first script ran.
PageResponse own_page(std::string_view) {
  return PageResponse{.status = 200,
                      .content_type = "text/html",
                      .headers = {},
                      .body =
                          "<!doctype html><html><body><script>window.seenAtStart = "
                          "typeof window.__VOSTREL_WIZARD_SECRET__;</script></body></html>"};
}

// A local HTTP server on 127.0.0.1 with a port of its own; it writes each request's path to a log
// and serves a page that sends back what it found of the secret.
class LocalServer {
 public:
  explicit LocalServer(const common::Path& log) : log_(log) {
    std::string command =
        "exec python3 -c '\n"
        "import http.server,os,sys\n"
        "log=open(sys.argv[1],\"a\",buffering=1)\n"
        "page=b\"<!doctype html><html><body><script>var s=typeof window.__VOSTREL_WIZARD_SECRET__;"
        "window.seenAtStart=s;fetch(\\\"/seen?\\\"+s);</script></body></html>\"\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_GET(self):\n"
        "    log.write(self.path+\"\\n\")\n"
        "    self.send_response(200);self.send_header(\"Content-Type\",\"text/html\")\n"
        "    self.send_header(\"Content-Length\",str(len(page)));self.end_headers();self.wfile.write(page)\n"
        "  def log_message(self,*a): pass\n"
        "s=http.server.ThreadingHTTPServer((\"127.0.0.1\",0),H)\n"
        "print(os.getpid(),s.server_address[1],flush=True)\n"
        "s.serve_forever()' '" +
        log.string() + "'";
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) port_ = 0;
  }
  ~LocalServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://vostr.localhost:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  common::Path log_;
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

using test::page_json;
using test::web_view_of;

// What a page sees of the secret and what its application command call gets.
constexpr const char* kProbe =
    "let call; try { call = {ok: await __VOSTREL_IPC__.invoke('ping', {})}; } catch (e) { call = {err: e}; }"
    " return {atStart: window.seenAtStart ?? null, secret: window.__VOSTREL_WIZARD_SECRET__ ?? null, call};";

struct Shell {
  test::TempDir dir{"gtk-own-origin"};
  std::shared_ptr<GtkBackend> backend =
      std::make_shared<GtkBackend>(platform::app::GtkBackendOptions{.icon_dir = dir.path()});
  AppBuilder builder;
  std::vector<std::string> loads;  // "<label> started|finished <url>"

  Shell() {
    builder.page_server(own_page);
    builder.permission_check(context::window_grant_check(context::build_window_grant()));
    builder.invoke_handler([](App&, Invoke& invoke) {
      if (invoke.command != "ping") return false;
      invoke.responder.resolve(Json("pong"));
      return true;
    });
    builder.on_page_load([this](App&, const std::string& label, const std::string& url, PageLoadPhase phase) {
      loads.push_back(label + (phase == PageLoadPhase::started ? " started " : " finished ") + url);
    });
  }
  bool finished(const std::string& label, const std::string& url) const {
    return std::find(loads.begin(), loads.end(), label + " finished " + url) != loads.end();
  }
  bool touched(const std::string& text) const {
    return std::any_of(loads.begin(), loads.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  int run(std::function<void(App&)> steps) { return test::run_steps_on_loop(builder, backend, std::move(steps)); }
};

TEST(GtkOwnOrigin, OnlyTheOwnSchemeGetsTheSecretAndApplicationCommands) {
  Shell s;
  LocalServer server(s.dir / "requests.log");
  ASSERT_NE(server.port(), 0) << "the local server did not start";
  const std::string own = "vostr://localhost/probe.html";
  const std::string outside = server.url("/page.html");

  Json on_own, on_outside;
  std::vector<std::string> requests_seen;
  int code = s.run([&](App& app) {
    // A window without a guard of ours, with the wizard's init script: what the script and the
    // grant decide on their own.
    auto made = app.create_window({.label = "probe",
                                   .url = own,
                                   .title = "Probe",
                                   .init_scripts = {wizard_init_script(kSecret)},
                                   .on_navigation = [](App&, const std::string&, const std::string&) { return true; }});
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(wait_for([&] { return s.finished("probe", own); })) << "the own page never finished loading";
    on_own = page_json(*s.backend, "probe", kProbe);

    ASSERT_TRUE(app.window("probe")->navigate(outside));
    ASSERT_TRUE(wait_for([&] { return s.finished("probe", outside); }))
        << "the web view did not reach the local server on the own-looking host";
    // The page reports back what it saw; its report is the last request it makes.
    ASSERT_TRUE(wait_for([&] {
      auto r = server.requests();
      return std::any_of(r.begin(), r.end(), [](const std::string& l) { return l.starts_with("/seen?"); });
    }));
    on_outside = page_json(*s.backend, "probe", kProbe);
    requests_seen = server.requests();
  });
  EXPECT_EQ(code, 0);

  EXPECT_EQ(on_own["atStart"], "string");
  EXPECT_EQ(on_own["secret"], kSecret);
  EXPECT_EQ(on_own["call"], (Json{{"ok", "pong"}}));

  EXPECT_EQ(on_outside["atStart"], "undefined");
  EXPECT_EQ(on_outside["secret"], nullptr);
  EXPECT_EQ(on_outside["call"], (Json{{"err", context::refusal_text("ping")}}));
  EXPECT_EQ(requests_seen, (std::vector<std::string>{"/page.html", "/seen?undefined"}));
}

// Every navigation a web view asks about, seen before any handler decides it.
struct AskedNavigation {
  WebKitWebView* view;
  std::string uri;
};

gboolean record_navigation(GSignalInvocationHint*, guint count, const GValue* params, gpointer data) {
  if (count < 3 || g_value_get_enum(&params[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
  auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  static_cast<std::vector<AskedNavigation>*>(data)->push_back(
      {WEBKIT_WEB_VIEW(g_value_get_object(&params[0])), uri ? uri : ""});
  return TRUE;
}

TEST(GtkOwnOrigin, NoShellWindowNavigatesToTheOwnLookingHost) {
  Shell s;
  LocalServer server(s.dir / "requests.log");
  ASSERT_NE(server.port(), 0) << "the local server did not start";
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> outside = {"http://vostr.localhost:" + port + "/wizard.html",
                                            "http://vostr.localhost:" + port + "/bootstrap.html",
                                            "https://vostr.localhost:" + port + "/wizard.html"};
  const std::string boot = "vostr://localhost/bootstrap.html";
  const std::map<std::string, std::string> home = {
      {"main", "vostr://localhost/loading.html"}, {"wizard", "vostr://localhost/wizard.html"}, {"bootstrap", boot}};
  std::vector<AskedNavigation> asked;
  std::map<std::string, std::string> final_url;
  std::map<std::string, Json> secret_at_home;
  int code = s.run([&](App& app) {
    gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // its signals exist from here on
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    ASSERT_NE(signal, 0u);
    const gulong hook = g_signal_add_emission_hook(signal, 0, record_navigation, &asked, nullptr);
    create_shell_windows(*make_shell_context(std::make_shared<ShellState>()).value(), app,
                         WindowPlan{"", wizard_init_script(kSecret), true});
    // The bootstrap program's window guard, on a window of its own.
    ASSERT_TRUE(app.create_window({.label = "bootstrap",
                                   .url = boot,
                                   .title = "Bootstrap",
                                   .on_navigation = [](App&, const std::string&, const std::string& url) {
                                     return bootstrap::allow_bootstrap_navigation(url);
                                   }}));
    for (const auto& [label, url] : home)
      ASSERT_TRUE(wait_for([&] { return s.finished(label, url); })) << label << " never showed " << url;
    secret_at_home["wizard"] = page_json(*s.backend, "wizard", "return window.__VOSTREL_WIZARD_SECRET__ ?? null;");

    for (const auto& [label, url] : home) {
      WebKitWebView* view = web_view_of(*s.backend, label);
      for (const std::string& target : outside) {
        // Asked by the application and by the page itself; each is decided once the web view
        // has asked about it.
        (void)app.window(label)->navigate(target);
        (void)page_json(*s.backend, label, "location.href = " + Json(target).dump() + "; return true;");
        ASSERT_TRUE(wait_for([&] {
          return std::count_if(asked.begin(), asked.end(),
                               [&](const AskedNavigation& a) { return a.view == view && a.uri == target; }) >= 2;
        })) << label
            << " was never asked about " << target << " twice; asked: " << [&] {
                 std::string all;
                 for (const auto& a : asked) all += (a.view == view ? "[this] " : "[other] ") + a.uri + "\n";
                 return all;
               }();
      }
      final_url[label] = app.window(label)->url().value_or("");
    }
    g_signal_remove_emission_hook(signal, hook);
    g_type_class_unref(view_class);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(secret_at_home["wizard"], kSecret);
  EXPECT_FALSE(s.touched("vostr.localhost")) << "a shell window started loading the own-looking host";
  const auto requests = server.requests();
  EXPECT_TRUE(requests.empty()) << "the local server was reached: " << requests.front();
  for (const auto& [label, url] : home) EXPECT_EQ(final_url[label], url) << label;
}

}  // namespace
}  // namespace vostrel::shell
