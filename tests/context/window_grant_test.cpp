// The permission grant: the window "bootstrap" on an own-origin page may use the four event
// commands; nothing else may use any plugin command; application commands answer own-origin pages
// only, and a page is own only with the run key and an own address.
#include <gtest/gtest.h>

#include "context/window_grant.hpp"

namespace vostrel::context {
namespace {

constexpr auto kDrop = CallDecision::drop;
constexpr auto kRefuse = CallDecision::refuse;
constexpr auto kProceed = CallDecision::proceed;

// The key a call carries.
enum class Key { run, remote, none };
constexpr auto kRun = Key::run;
constexpr auto kRemote = Key::remote;
constexpr auto kNone = Key::none;

TEST(WindowGrantDecisions, Table) {
  const WindowGrant grant = build_window_grant();
  const std::string own = "vostr://localhost/bootstrap.html";
  const struct {
    std::string command, window, url;
    Key key;
    CallDecision decision;
  } cases[] = {
      // The bootstrap window on its own page: the four event commands.
      {"plugin:event|listen", "bootstrap", own, kRun, kProceed},
      {"plugin:event|unlisten", "bootstrap", own, kRun, kProceed},
      {"plugin:event|emit", "bootstrap", own, kRun, kProceed},
      {"plugin:event|emit_to", "bootstrap", own, kRun, kProceed},
      // The http(s) own-host forms are not the own origin: any local server answers to them.
      {"plugin:event|listen", "bootstrap", "http://vostr.localhost/bootstrap.html", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "https://vostr.localhost/bootstrap.html", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "VOSTR://LOCALHOST/bootstrap.html", kRun, kProceed},
      {"plugin:event|listen", "bootstrap", "vostr://localhost", kRun, kProceed},
      // ... and nothing else.
      {"plugin:event|listen_all", "bootstrap", own, kRun, kRefuse},
      {"plugin:updater|check", "bootstrap", own, kRun, kRefuse},
      {"plugin:window|close", "bootstrap", own, kRun, kRefuse},
      {"plugin:resources|close", "bootstrap", own, kRun, kRefuse},
      // Remote pages in the bootstrap window.
      {"plugin:event|listen", "bootstrap", "http://127.0.0.1:5173/", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "https://example.com/", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "vostr://localhost.evil.com/", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "vostr://localhost@evil.com/", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "vostr://localhost:8080/", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "http://vostr.localhost.evil.com/", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "about:blank", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "", kRun, kRefuse},
      // Shell windows.
      {"plugin:event|listen", "wizard", "vostr://localhost/wizard.html", kRun, kRefuse},
      {"plugin:event|emit", "main", "vostr://localhost/loading.html", kRun, kRefuse},
      {"plugin:updater|check", "wizard", "vostr://localhost/wizard.html", kRun, kRefuse},
      {"plugin:updater|download_and_install", "dashboard", "http://127.0.0.1:5174/", kRun, kRefuse},
      // Labels that only look like the bootstrap window.
      {"plugin:event|listen", "bootstrap2", own, kRun, kRefuse},
      {"plugin:event|listen", "Bootstrap", own, kRun, kRefuse},
      {"plugin:event|listen", "boot", own, kRun, kRefuse},
      {"plugin:event|listen", "", own, kRun, kRefuse},
      {"plugin:event|listen", std::string("bootstrap\0x", 11), own, kRun, kRefuse},
      // Application commands are outside the grant's entries, but only the own origin's pages
      // get an answer: a loopback interface or any other page in any window is refused.
      {"component_catalog", "bootstrap", own, kRun, kProceed},
      {"download_component", "wizard", "vostr://localhost/wizard.html", kRun, kProceed},
      {"download_component", "wizard", "http://127.0.0.1:5173/", kRun, kRefuse},
      {"component_catalog", "dashboard", "http://127.0.0.1:5174/", kRun, kRefuse},
      {"component_catalog", "bootstrap", "http://vostr.localhost:8123/bootstrap.html", kRun, kRefuse},
      {"component_catalog", "bootstrap", "vostr://localhost:8123/bootstrap.html", kRun, kRefuse},
      {"component_catalog", "bootstrap", "https://example.com/", kRun, kRefuse},
      {"component_catalog", "bootstrap", "about:blank", kRun, kRefuse},
      {"component_catalog", "bootstrap", "", kRun, kRefuse},
      // The framework's channel reader is never refused.
      {std::string(kChannelFetchCommand), "wizard", "http://127.0.0.1:5173/", kRun, kProceed},
      // The remote key is a document that was not an own page when its scripts started (a loopback
      // page still running while the window loads an own page, an error page under an own
      // address): remote whatever the window's address says, and answered.
      {"plugin:event|listen", "bootstrap", own, kRemote, kRefuse},
      {"component_catalog", "bootstrap", own, kRemote, kRefuse},
      {"download_component", "wizard", "vostr://localhost/wizard.html", kRemote, kRefuse},
      {"component_catalog", "bootstrap", "http://127.0.0.1:5173/", kRemote, kRefuse},
      {std::string(kChannelFetchCommand), "wizard", "http://127.0.0.1:5173/", kRemote, kProceed},
      // The window's address is the second check: the run key on a window that no longer shows an
      // own page is remote.
      {"component_catalog", "bootstrap", "http://127.0.0.1:5173/", kRun, kRefuse},
      {"plugin:event|listen", "bootstrap", "http://127.0.0.1:5173/", kRun, kRefuse},
      // Without a key nothing gets an answer.
      {"plugin:event|listen", "bootstrap", own, kNone, kDrop},
      {"component_catalog", "bootstrap", own, kNone, kDrop},
      {"component_catalog", "bootstrap", "http://127.0.0.1:5173/", kNone, kDrop},
  };
  for (const auto& c : cases) {
    CommandCall call{c.command, c.window, c.window, c.url, c.key == kRun, c.key == kRemote};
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
      {"bootstrap", "bootstrap", true, true},
      {"bootstrap", "bootstrapx", true, false},
      {"bootstrap", "xbootstrap", true, false},
      {"boot*", "bootstrap", true, true},
      {"boot?trap", "bootstrap", true, true},
      {"[bB]oot", "Boot", true, true},
      {"[!b]oot", "boot", true, false},
      {"[abc", "a", false, false},
      {"a\\", "a", false, false},
      {"*", "", true, true},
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
