// The context as the framework sees it: its page server and its permission check.
#include <gtest/gtest.h>

#include "common/own_origin.hpp"
#include "context/framework_join.hpp"

namespace vostrel::context {
namespace {

namespace app = platform::app;

// Returns the first header whose name matches exactly, case included. An absent header and an
// empty one both give an empty string, so the test reads empty() as "not sent".
std::string header(const app::PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

// Calls the page server directly as a function, with no backend or window. The row
// "/wizard?step=2" shows that the query is cut off before the lookup and that a name without
// extension finds wizard.html.
TEST(FrameworkJoin, PageServerAnswersForTheOwnOrigin) {
  auto store = store_by_name("fixture");
  ASSERT_TRUE(store);
  app::PageServer server = own_origin_page_server(*store, build_app_config());
  const struct {
    std::string path;
    int status;
    std::string type;
    bool policy;
  } cases[] = {
      {"/wizard.html", 200, "text/html", true},
      {"/wizard?step=2", 200, "text/html", true},
      {"/wizard.css", 200, "text/css", false},
      {"/", 500, "text/plain", false},
  };
  for (const auto& c : cases) {
    app::PageResponse r = server(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // The type is stated twice in a response, as a field and as a header, and the two must agree.
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(!header(r, "Content-Security-Policy").empty(), c.policy) << c.path;
    // The allowed origin is checked for found pages only; the 500 row makes no claim about that
    // header.
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), common::kOwnOrigin) << c.path;
    }
  }
  EXPECT_NE(server("/wizard.html").body.find("Step one"), std::string::npos);
}

TEST(FrameworkJoin, PermissionCheckSpeaksTheFrameworksVerdicts) {
  app::PermissionCheck check = window_grant_check(build_window_grant());
  const std::string own = "vostr://localhost/bootstrap.html";
  const struct {
    app::CommandCaller caller;
    app::CommandVerdict verdict;
    std::string text;
  } cases[] = {
      {{"plugin:event|listen", "bootstrap", "bootstrap", own, true}, app::CommandVerdict::proceed, ""},
      {{"plugin:event|listen", "wizard", "wizard", "vostr://localhost/wizard.html", true},
       app::CommandVerdict::refuse,
       "Command plugin:event|listen not allowed by ACL"},
      {{"plugin:updater|check", "main", "main", "vostr://localhost/loading.html", true},
       app::CommandVerdict::refuse,
       "Command plugin:updater|check not allowed by ACL"},
      {{"install_runtime", "bootstrap", "bootstrap", own, true}, app::CommandVerdict::proceed, ""},
      {{"install_runtime", "bootstrap", "bootstrap", "http://127.0.0.1:5173/", true},
       app::CommandVerdict::refuse,
       "Command install_runtime not allowed by ACL"},
      {{"plugin:event|listen", "bootstrap", "bootstrap", own, false}, app::CommandVerdict::drop, ""},
  };
  for (const auto& c : cases) {
    app::PermissionAnswer a = check(c.caller);
    EXPECT_EQ(a.verdict, c.verdict) << c.caller.command << " from " << c.caller.window_label;
    // Only a refusal carries text. Both proceed and drop leave it empty, so the verdict has to be
    // compared as well to tell them apart.
    EXPECT_EQ(a.refusal_text, c.text) << c.caller.command;
  }
}

}  // namespace
}  // namespace vostrel::context
