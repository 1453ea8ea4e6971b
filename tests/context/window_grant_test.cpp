// The permission grant: the window "bootstrap" on an own-origin page may use the four event
// commands; nothing else may use any plugin command; application commands answer own-origin pages only.
#include <gtest/gtest.h>

#include "context/window_grant.hpp"

namespace vostrel::context {
namespace {

constexpr auto kDrop = CallDecision::drop;
constexpr auto kRefuse = CallDecision::refuse;
constexpr auto kProceed = CallDecision::proceed;

TEST(WindowGrantDecisions, Table) {
  const WindowGrant grant = build_window_grant();
  const std::string own = "vostr://localhost/bootstrap.html";
  const struct {
    std::string command, window, url;
    bool key;
    CallDecision decision;
  } cases[] = {
      // The bootstrap window on its own page: the four event commands.
      {"plugin:event|listen", "bootstrap", own, true, kProceed},
      {"plugin:event|unlisten", "bootstrap", own, true, kProceed},
      {"plugin:event|emit", "bootstrap", own, true, kProceed},
      {"plugin:event|emit_to", "bootstrap", own, true, kProceed},
      // The http(s) own-host forms are not the own origin: any local server answers to them.
      {"plugin:event|listen", "bootstrap", "http://vostr.localhost/bootstrap.html", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "https://vostr.localhost/bootstrap.html", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "VOSTR://LOCALHOST/bootstrap.html", true, kProceed},
      {"plugin:event|listen", "bootstrap", "vostr://localhost", true, kProceed},
      // ... and nothing else.
      {"plugin:event|listen_all", "bootstrap", own, true, kRefuse},
      {"plugin:updater|check", "bootstrap", own, true, kRefuse},
      {"plugin:window|close", "bootstrap", own, true, kRefuse},
      {"plugin:resources|close", "bootstrap", own, true, kRefuse},
      // Remote pages in the bootstrap window.
      {"plugin:event|listen", "bootstrap", "http://127.0.0.1:5173/", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "https://example.com/", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "vostr://localhost.evil.com/", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "vostr://localhost@evil.com/", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "vostr://localhost:8080/", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "http://vostr.localhost.evil.com/", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "about:blank", true, kRefuse},
      {"plugin:event|listen", "bootstrap", "", true, kRefuse},
      // Shell windows.
      {"plugin:event|listen", "wizard", "vostr://localhost/wizard.html", true, kRefuse},
      {"plugin:event|emit", "main", "vostr://localhost/loading.html", true, kRefuse},
      {"plugin:updater|check", "wizard", "vostr://localhost/wizard.html", true, kRefuse},
      {"plugin:updater|download_and_install", "dashboard", "http://127.0.0.1:5174/", true, kRefuse},
      // Labels that only look like the bootstrap window.
      {"plugin:event|listen", "bootstrap2", own, true, kRefuse},
      {"plugin:event|listen", "Bootstrap", own, true, kRefuse},
      {"plugin:event|listen", "boot", own, true, kRefuse},
      {"plugin:event|listen", "", own, true, kRefuse},
      {"plugin:event|listen", std::string("bootstrap\0x", 11), own, true, kRefuse},
      // Application commands are outside the grant's entries, but only the own origin's pages
      // get an answer: a loopback interface or any other page in any window is refused.
      {"component_catalog", "bootstrap", own, true, kProceed},
      {"download_component", "wizard", "vostr://localhost/wizard.html", true, kProceed},
      {"download_component", "wizard", "http://127.0.0.1:5173/", true, kRefuse},
      {"component_catalog", "dashboard", "http://127.0.0.1:5174/", true, kRefuse},
      {"component_catalog", "bootstrap", "http://vostr.localhost:8123/bootstrap.html", true, kRefuse},
      {"component_catalog", "bootstrap", "vostr://localhost:8123/bootstrap.html", true, kRefuse},
      {"component_catalog", "bootstrap", "https://example.com/", true, kRefuse},
      {"component_catalog", "bootstrap", "about:blank", true, kRefuse},
      {"component_catalog", "bootstrap", "", true, kRefuse},
      // The framework's channel reader is never refused.
      {std::string(kChannelFetchCommand), "wizard", "http://127.0.0.1:5173/", true, kProceed},
      // Without the run key nothing gets an answer.
      {"plugin:event|listen", "bootstrap", own, false, kDrop},
      {"component_catalog", "bootstrap", own, false, kDrop},
  };
  for (const auto& c : cases) {
    CommandCall call{c.command, c.window, c.window, c.url, c.key};
    EXPECT_EQ(decide_command_call(grant, call), c.decision) << c.command << " from " << c.window << " at " << c.url;
  }
}

TEST(WindowGrantDecisions, ResolvedGrantHasTheFourEventCommandsOnly) {
  const WindowGrant grant = build_window_grant();
  std::vector<std::string> names;
  for (const auto& [name, entries] : grant.allowed_commands) {
    names.push_back(name);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].context.local);
    EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"bootstrap"});
    EXPECT_TRUE(entries[0].webview_patterns.empty());
    EXPECT_FALSE(entries[0].scope_id.has_value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                             "plugin:event|unlisten"}));
  EXPECT_TRUE(grant.denied_commands.empty());
  EXPECT_TRUE(grant.command_scopes.empty());
  EXPECT_TRUE(grant.global_scopes.empty());
  EXPECT_FALSE(grant.has_app_manifest);
}

TEST(WindowGrantDecisions, DeniedEntriesWinAndAppManifestBringsAppCommandsUnderTheGrant) {
  WindowGrant grant = build_window_grant();
  const std::string own = "vostr://localhost/bootstrap.html";
  GrantEntry deny;
  deny.context.local = true;
  grant.denied_commands["plugin:event|emit"].push_back(deny);
  EXPECT_EQ(decide_command_call(grant, {"plugin:event|emit", "bootstrap", "bootstrap", own, true}), kRefuse);
  EXPECT_EQ(decide_command_call(grant, {"plugin:event|emit_to", "bootstrap", "bootstrap", own, true}), kProceed);

  GrantEntry remote;
  remote.context.local = false;
  remote.context.remote_url_patterns = {"http://127.0.0.1:*/*"};
  remote.webview_patterns = {"dash*"};
  grant.allowed_commands["plugin:event|listen"].push_back(remote);
  EXPECT_EQ(decide_command_call(grant, {"plugin:event|listen", "x", "dashboard", "http://127.0.0.1:5174/", true}),
            kProceed);
  EXPECT_EQ(decide_command_call(grant, {"plugin:event|listen", "x", "main", "http://127.0.0.1:5174/", true}), kRefuse);

  grant.has_app_manifest = true;
  EXPECT_EQ(decide_command_call(grant, {"component_catalog", "bootstrap", "bootstrap", own, true}), kRefuse);
}

TEST(WindowGrantDecisions, Texts) {
  EXPECT_EQ(refusal_text("plugin:event|listen"), "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(refusal_text("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
}

TEST(WindowGrantDecisions, GlobPatterns) {
  const struct {
    std::string pattern, text;
    bool valid, match;
  } cases[] = {
      {"bootstrap", "bootstrap", true, true},   {"bootstrap", "bootstrapx", true, false},
      {"bootstrap", "xbootstrap", true, false}, {"boot*", "bootstrap", true, true},
      {"boot?trap", "bootstrap", true, true},   {"[bB]oot", "Boot", true, true},
      {"[!b]oot", "boot", true, false},         {"[abc", "a", false, false},
      {"a\\", "a", false, false},               {"*", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_is_valid(c.pattern), c.valid) << c.pattern;
    if (c.valid) {
      EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
  }
}

}  // namespace
}  // namespace vostrel::context
