// An application built from the context on the headless backend: its pages come from the store,
// every page command call is decided by the grant, and every web view gets the page API scripts.
#include <gtest/gtest.h>

#include <chrono>

#include "context/app_start.hpp"
#include "context/application_context.hpp"
#include "context/page_api.hpp"
#include "platform/app/headless.hpp"

namespace vostrel::context {
namespace {

namespace app = platform::app;
using namespace std::chrono_literals;

// Sentinel strings stand in for the two outcomes that carry no reply: "timed out" after ten
// seconds without a result, and "dropped" when the future delivers empty text. Real replies here
// are compared as JSON objects, so neither sentinel can be mistaken for one.
app::Json reply_of(std::future<std::string> future) {
  if (future.wait_for(10s) != std::future_status::ready) return app::Json("timed out");
  std::string text = future.get();
  if (text.empty()) return app::Json("dropped");
  return app::Json::parse(text);
}

// Builds the whole refusal object, because the tests compare replies with it by equality. A
// changed word in the text or an additional field in the reply therefore fails them.
app::Json refused(const std::string& command) {
  return app::Json{{"ok", false}, {"error", "Command " + command + " not allowed by ACL"}};
}

// The optionals stay empty until start() has run, so a test calls it before touching anything but
// the backend. Members are destroyed in reverse order: the application goes first, then the
// context, then this handle on the backend.
struct ContextApp {
  std::shared_ptr<app::HeadlessBackend> backend = std::make_shared<app::HeadlessBackend>();
  std::optional<ApplicationContext> context;
  std::optional<app::App> application;

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only start(), not the
  // test that called it.
  void start() {
    auto store = store_by_name("fixture");
    ASSERT_TRUE(store);
    app::AppBuilder builder;
    builder.invoke_handler([](app::App&, app::Invoke& invoke) {
      // Returning false tells the framework that the command was not handled here. The event
      // commands that succeed in the tests are thus answered by the framework itself and not by
      // this handler.
      if (invoke.command != "component_catalog") return false;
      invoke.responder.resolve(app::Json{{"approvedFiles", app::Json::array()}});
      return true;
    });
    // The one start sequence joins the context to the builder.
    auto started = start_application(std::move(builder), backend,
                                     {.store = *store, .build = run_bootstrap_context_build, .build_failed_text = "x"});
    context = std::move(started.context);
    application = started.app;
    application->start({});
    // The two labels are what the tests use to address the windows, and the grant treats them
    // differently: "bootstrap" may use the event commands, "wizard" may not.
    ASSERT_TRUE(application->create_window({.label = "bootstrap", .url = app::own_page_url("bootstrap.html")}));
    ASSERT_TRUE(application->create_window({.label = "wizard", .url = app::own_page_url("wizard.html")}));
  }
};

// The table pairs equal calls from different windows. Listening succeeds from "bootstrap" and is
// refused from "wizard", while component_catalog passes from both, so the label alone decides the
// event commands.
TEST(ContextInFramework, CommandCallsAreDecidedByTheGrant) {
  ContextApp a;
  a.start();
  const app::Json listen{{"event", "vostrel:component-progress"}, {"handler", 3}};
  const struct {
    std::string label, command;
    app::Json args;
    bool ok;
  } cases[] = {
      {"bootstrap", "plugin:event|listen", listen, true},
      {"bootstrap", "plugin:event|emit", app::Json{{"event", "x"}}, true},
      {"bootstrap", "component_catalog", app::Json::object(), true},
      {"wizard", "component_catalog", app::Json::object(), true},
      {"wizard", "plugin:event|listen", listen, false},
      {"wizard", "plugin:event|emit", app::Json{{"event", "x"}}, false},
      {"bootstrap", "plugin:updater|check", app::Json::object(), false},
      {"bootstrap", "plugin:resources|close", app::Json{{"rid", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.command);
    app::Json reply = reply_of(a.backend->invoke(c.label, c.command, c.args));
    if (c.ok) {
      // Results differ from command to command, so an allowed call is checked only for its ok
      // flag. The reply is dumped to show which sentinel or error came back instead.
      EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    } else {
      EXPECT_EQ(reply, refused(c.command));
    }
  }
  // The bootstrap window showing a page of another origin loses the event commands.
  ASSERT_TRUE(a.backend->load_page("bootstrap", "http://127.0.0.1:5173/"));
  // Repeats the first call of the table with the same label and arguments, so only the page's
  // origin can account for the refusal.
  EXPECT_EQ(reply_of(a.backend->invoke("bootstrap", "plugin:event|listen", listen)), refused("plugin:event|listen"));
  // A message without the run key gets no answer.
  app::Json unkeyed{{"cmd", "component_catalog"}, {"args", app::Json::object()}};
  // The table shows this command allowed from "wizard", so the missing key is the only difference.
  // The empty reply becomes "dropped", which is distinct from a refusal.
  EXPECT_EQ(reply_of(a.backend->ipc_raw("wizard", unkeyed.dump())), app::Json("dropped"));
}

TEST(ContextInFramework, PagesComeFromTheStoreAndEveryViewGetsThePageApi) {
  ContextApp a;
  a.start();
  app::PageResponse page = a.backend->fetch_page("/wizard.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.body.find("Step one"), std::string::npos);
  // The bare root asks for index.html, which the fixture store does not hold, and it has no other
  // page to fall back on.
  EXPECT_EQ(a.backend->fetch_page("/").status, 500);
  for (const char* label : {"bootstrap", "wizard"}) {
    auto window = a.backend->window(label);
    ASSERT_TRUE(window);
    const auto& scripts = window->desc.init_scripts;
    auto core = std::find(scripts.begin(), scripts.end(), std::string(core_page_api_script()));
    auto updater = std::find(scripts.begin(), scripts.end(), std::string(updater_page_api_script()));
    ASSERT_NE(core, scripts.end()) << label;
    // Needed before the order check: a missing updater script would give end(), which lies after
    // every found position, and the comparison below would still pass.
    ASSERT_NE(updater, scripts.end()) << label;
    EXPECT_LT(core, updater) << label;
    // Finding the core script at the very front would mean that nothing had been injected ahead of
    // it.
    EXPECT_NE(scripts.begin(), core) << "the bridge comes first";
  }
}

}  // namespace
}  // namespace vostrel::context
