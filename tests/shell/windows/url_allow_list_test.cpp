// The browser hand-off's allow-list: one table of requested addresses, each judged for the page
// that asked and the client ids the setup service announced; the query split checked against
// Node's URLSearchParams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "shell/windows/url_allow_list.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::shell {
namespace {

using std::string;

// An unreadable address is recorded as a failure and an empty Url returned, so the remaining rows
// of a table still run. ASSERT_TRUE can't be used here because it needs a function that returns
// void.
common::Url url_of(const string& text) {
  auto url = common::parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(common::Url{});
}

const string kRedirect = "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback";
const string kGoogleAuth = "https://accounts.google.com/o/oauth2/v2/auth";
const string kMicrosoftAuth = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";

// A query from pieces already written as they appear in the address.
string query(const std::vector<string>& pieces) {
  string q;
  for (const auto& p : pieces) q += (q.empty() ? "" : "&") + p;
  return q;
}

// A Google sign-in with PKCE, the scope and any further pieces as given.
string google(const string& scope = "openid+email", const std::vector<string>& more = {},
              const string& redirect = kRedirect, const string& client = "abc-123.apps.example") {
  // These seven pieces make a request that opens with the default arguments. `more` is appended
  // and replaces nothing, so passing "state=st_1-x" produces a second state pair, which is how the
  // duplicate row is made.
  std::vector<string> pieces = {"client_id=" + client,        "response_type=code", "state=st_1-x",
                                "redirect_uri=" + redirect,   "scope=" + scope,     "code_challenge_method=S256",
                                "code_challenge=ch4ll3nge_-x"};
  pieces.insert(pieces.end(), more.begin(), more.end());
  return kGoogleAuth + "?" + query(pieces);
}

// Three scopes joined by encoded spaces: openid, calendar.events and
// calendar.calendarlist.readonly.
const string kCalendarScope =
    "openid%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
    "calendar.calendarlist.readonly";
// Uses the same Google address as a provider sign-in; scope and client id alone make it a calendar
// request. The default client equals the calendar id announced in EachRequestIsJudgedForItsPage,
// so a row that passes another client tests the mismatch.
string calendar(const std::vector<string>& more = {}, const string& client = "cal-id.apps") {
  return google(kCalendarScope, more, kRedirect, client);
}

// `response_mode` is a parameter of its own because `more` can only add pieces: an empty list
// leaves the mode out, and another value such as fragment takes its place without creating a
// duplicate key.
string microsoft(const std::vector<string>& replace_mode = {"response_mode=query"},
                 const std::vector<string>& more = {}) {
  std::vector<string> pieces = {"client_id=ms-id",
                                "response_type=code",
                                "state=s1",
                                "redirect_uri=" + kRedirect,
                                "scope=openid+User.Read+offline_access",
                                "code_challenge_method=S256",
                                "code_challenge=c1",
                                "nonce=n-1"};
  pieces.insert(pieces.end(), replace_mode.begin(), replace_mode.end());
  pieces.insert(pieces.end(), more.begin(), more.end());
  return kMicrosoftAuth + "?" + query(pieces);
}

// The page that asks is part of the verdict. With the ids announced, a calendar request opens from
// the wizard page and from port 5175, but not from 5174 or 5173.
const string kWizardPage = "vostr://localhost/wizard.html";
const string kDashboardPage = "http://127.0.0.1:5174/";
const string kAccountsPage = "http://127.0.0.1:5175/connect";

struct Case {
  string name;
  string page;
  // The address as text, before the reader normalises it. Upper-case hosts, a written-out :443 and
  // international letters are therefore part of what a row tests.
  string requested;
  bool ids_announced;  // the setup service's last answer carried the ids with the account open
  bool opens;
};

// The table serves two tests: EachRequestIsJudgedForItsPage checks the verdicts, and
// QuerySplitMatchesUrlSearchParams sends the query of each row to Node. A new row is thus covered
// by both.
std::vector<Case> cases() {
  // Lengths on either side of the client id limit. Both ids consist of plain letters, so only the
  // length can decide: 256 opens, 257 doesn't.
  const string c256(256, 'a'), c257(257, 'a');
  // Many refused rows alter one part of an accepted address, so the verdict can be traced to that
  // part. Rows that append url_of(google()).query() keep a good query and vary only the host, port
  // or user info. In the calendar row with a provider scope, the six characters "scope=" become
  // "scope=profile+": client and page still match, and the one extra scope is enough to refuse it.
  // The Strava row opens with the challenge "x.y", although is_oauth_token refuses a dot.
  return {
      // Help links: whole texts after the reader's normalisation.
      {"help link", kWizardPage, "https://api.slack.com/apps", false, true},
      {"help link, upper-case host", kWizardPage, "https://API.Slack.COM/apps", false, true},
      {"help link with a query", kWizardPage, "https://api.slack.com/apps?x=1", false, false},
      {"help link with a fragment", kWizardPage, "https://api.slack.com/apps#top", false, false},
      {"help link with a bare #", kWizardPage, "https://api.slack.com/apps#", false, false},
      {"help link with a trailing slash", kWizardPage, "https://api.slack.com/apps/", false, false},
      {"help link one segment further", kWizardPage, "https://api.slack.com/apps/new", false, false},
      {"help link over http", kWizardPage, "http://api.slack.com/apps", false, false},
      {"bare host gets its slash", kWizardPage, "https://sendblue.co", false, true},
      {"help link with its own fragment", kDashboardPage,
       "https://portal.azure.com/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade", false, true},
      // International names are compared in their ASCII form: full-width letters read as the
      // plain host, a look-alike letter of another script is another host.
      {"help link, host in full-width letters", kWizardPage, "https://\uff41\uff50\uff49.slack.com/apps", false, true},
      {"help link, Cyrillic a in the host", kWizardPage, "https://\u0430pi.slack.com/apps", false, false},
      {"Google sign-in, host with a soft hyphen", kWizardPage,
       "https://accounts.goo\u00adgle.com/o/oauth2/v2/auth?" + url_of(google()).query(), false, true},
      {"Google sign-in, host with a Greek omicron", kWizardPage,
       "https://accounts.g\u03bfogle.com/o/oauth2/v2/auth?" + url_of(google()).query(), false, false},
      {"an outside page of no rule", kWizardPage, "https://example.com/", false, false},
      {"a guide's outside link", kWizardPage, "https://chatgpt.com/", false, false},
      // Provider sign-ins, part by part.
      {"Google sign-in", kWizardPage, google(), false, true},
      {"scopes joined by %20", kWizardPage, google("openid%20email"), false, true},
      {"two spaces make an empty scope", kWizardPage, google("openid%20%20email"), false, false},
      {"trailing space", kWizardPage, google("openid+"), false, false},
      {"empty scope", kWizardPage, google(""), false, false},
      {"a scope twice", kWizardPage, google("openid+openid"), false, true},
      {"a scope of no row", kWizardPage, google("openid+admin"), false, false},
      {":443 written out", kWizardPage, "https://accounts.google.com:443/o/oauth2/v2/auth?" + url_of(google()).query(),
       false, true},
      {"another port", kWizardPage, "https://accounts.google.com:8443/o/oauth2/v2/auth?" + url_of(google()).query(),
       false, false},
      {"redirect on port 080", kWizardPage, google("openid", {}, "http://127.0.0.1:080/callback"), false, true},
      {"redirect on port 65535", kWizardPage, google("openid", {}, "http://127.0.0.1:65535/callback"), false, true},
      {"redirect on port 0", kWizardPage, google("openid", {}, "http://127.0.0.1:0/callback"), false, false},
      {"redirect on port 65536", kWizardPage, google("openid", {}, "http://127.0.0.1:65536/callback"), false, false},
      {"redirect without a port", kWizardPage, google("openid", {}, "http://127.0.0.1/callback"), false, false},
      {"redirect with an empty port", kWizardPage, google("openid", {}, "http://127.0.0.1:/callback"), false, false},
      {"redirect to localhost", kWizardPage, google("openid", {}, "http://localhost:8080/callback"), false, false},
      {"redirect with a trailing slash", kWizardPage, google("openid", {}, "http://127.0.0.1:8080/callback/"), false,
       false},
      {"redirect with a query", kWizardPage, google("openid", {}, "http://127.0.0.1:8080/callback?x=1"), false, false},
      {"redirect over https", kWizardPage, google("openid", {}, "https://127.0.0.1:8080/callback"), false, false},
      {"a bare # at the end", kWizardPage, google() + "#", false, false},
      {"user info", kWizardPage, "https://me@accounts.google.com/o/oauth2/v2/auth?" + url_of(google()).query(), false,
       false},
      {"two state pairs with one value", kWizardPage, google("openid", {"state=st_1-x"}), false, false},
      {"a key in another letter case", kWizardPage, google("openid", {"Prompt=consent"}), false, false},
      {"an allowed key, value unexamined", kWizardPage, google("openid", {"prompt=$(id);x", "access_type=offline"}),
       false, true},
      {"login_hint is not for the provider rows", kWizardPage, google("openid", {"login_hint=a@b.c"}), false, false},
      {"Google without code_challenge", kWizardPage,
       kGoogleAuth + "?client_id=a&response_type=code&state=s&redirect_uri=" + kRedirect +
           "&scope=openid&code_challenge_method=S256",
       false, false},
      {"Google with plain PKCE", kWizardPage,
       kGoogleAuth + "?client_id=a&response_type=code&state=s&redirect_uri=" + kRedirect +
           "&scope=openid&code_challenge_method=plain&code_challenge=c",
       false, false},
      {"implicit flow", kWizardPage,
       "https://accounts.google.com/o/oauth2/v2/auth?" +
           query({"client_id=a", "response_type=token", "state=s", "redirect_uri=" + kRedirect, "scope=openid",
                  "code_challenge_method=S256", "code_challenge=c"}),
       false, false},
      {"client id of 256 characters", kWizardPage, google("openid", {}, kRedirect, c256), false, true},
      {"client id of 257 characters", kWizardPage, google("openid", {}, kRedirect, c257), false, false},
      {"client id with a space", kWizardPage, google("openid", {}, kRedirect, "a+b"), false, false},
      {"Strava with any challenge method", kWizardPage,
       "https://www.strava.com/oauth/authorize?" +
           query({"client_id=1", "response_type=code", "state=s", "redirect_uri=" + kRedirect,
                  "scope=activity:read_all", "code_challenge_method=plain", "code_challenge=x.y"}),
       false, true},
      {"Spotify sign-in", kDashboardPage,
       "https://accounts.spotify.com/authorize?" +
           query({"client_id=sp", "response_type=code", "state=s", "redirect_uri=" + kRedirect,
                  "scope=user-read-recently-played"}),
       false, true},
      {"Spotify with a Strava scope", kDashboardPage,
       "https://accounts.spotify.com/authorize?" + query({"client_id=sp", "response_type=code", "state=s",
                                                          "redirect_uri=" + kRedirect, "scope=activity:read_all"}),
       false, false},
      {"sign-in from a page the shell never shows", "https://example.com/", google(), false, false},
      // The announced clients, for the own pages and the accounts interface only.
      {"calendar from the wizard's own page", kWizardPage, calendar({"login_hint=a%40b.c"}), true, true},
      {"calendar from the accounts interface", kAccountsPage, calendar(), true, true},
      {"calendar while no ids are announced", kWizardPage, calendar(), false, false},
      {"calendar from the control center", kDashboardPage, calendar(), true, false},
      {"calendar from the assistant", "http://127.0.0.1:5173/", calendar(), true, false},
      {"calendar from the own origin with a port", "vostr://localhost:1/wizard.html", calendar(), true, false},
      {"calendar with another client", kWizardPage, calendar({}, "other-id"), true, false},
      {"calendar with a scope of the provider row", kWizardPage,
       calendar({}, "cal-id.apps").replace(calendar({}, "cal-id.apps").find("scope="), 6, "scope=profile+"), true,
       false},
      {"Microsoft sign-in", kWizardPage, microsoft(), true, true},
      {"Microsoft with access_type", kWizardPage, microsoft({"response_mode=query"}, {"access_type=offline"}), true,
       false},
      {"Microsoft with response_mode fragment", kWizardPage, microsoft({"response_mode=fragment"}), true, false},
      {"Microsoft without response_mode", kWizardPage, microsoft({}), true, false},
      {"Microsoft while no ids are announced", kAccountsPage, microsoft(), false, false},
  };
}

TEST(BrowserAllowList, EachRequestIsJudgedForItsPage) {
  // These ids match the default clients of calendar() and microsoft(). The Google, Strava and
  // Spotify rows that open do so without any announcement.
  const sidecar::OAuthClientIds announced{.google_calendar = "cal-id.apps", .microsoft = "ms-id"};
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name + ": " + c.requested);
    // The ids are handed over as a callable, not as a value. Rows without an announcement get a
    // default-made OAuthClientIds, which must keep calendar and Microsoft requests closed even
    // from a page that may otherwise ask for them.
    auto ids = [&] { return c.ids_announced ? announced : sidecar::OAuthClientIds{}; };
    EXPECT_EQ(is_allowed_browser_url(url_of(c.page), url_of(c.requested), ids), c.opens);
  }
}

// What the browser is handed is the reader's ASCII form of an international name.
TEST(BrowserAllowList, InternationalHostReachesTheBrowserInItsAsciiForm) {
  // The three full-width letters fold to "api" and SLACK is lower-cased, so the result is the very
  // text of the help link.
  const auto requested = url_of("https://\uff41\uff50\uff49.SLACK.com/apps");
  EXPECT_EQ(requested.href, "https://api.slack.com/apps");
  // The Cyrillic letter has no ASCII equivalent, so the label becomes punycode. It can then no
  // longer equal the help link, even though the two look alike on screen.
  const auto lookalike = url_of("https://\u0430pi.slack.com/apps");
  EXPECT_EQ(lookalike.href, "https://xn--pi-6kc.slack.com/apps");
}

TEST(BrowserAllowList, EveryHelpLinkSurvivesTheReaderUnchanged) {
  // Pins the size of the list: adding or removing a help link has to be matched here.
  ASSERT_EQ(help_links().size(), 17u);
  for (const auto& link : help_links()) {
    SCOPED_TRACE(link);
    const auto url = url_of(link);
    EXPECT_EQ(url.href, link);
    // Help links must open with no ids announced, since they don't depend on the setup service.
    EXPECT_TRUE(is_allowed_browser_url(url_of(kWizardPage), url, [] { return sidecar::OAuthClientIds{}; }));
  }
}

TEST(BrowserAllowList, ValueTests) {
  // Takes decoded text, unlike the encoded kRedirect. The port must consist of digits and have a
  // value from 1 to 65535, so leading zeros are fine: 00000080 counts as 80. 99999999999 is too
  // large for 32 bits and must be refused as out of range, not wrapped to a smaller number. The
  // path is compared with its letter case, which is why /Callback fails.
  const struct {
    const char* text;
    bool callback;
  } callbacks[] = {
      {"http://127.0.0.1:1/callback", true},
      {"http://127.0.0.1:00000080/callback", true},
      {"http://127.0.0.1:65535/callback", true},
      {"http://127.0.0.1:65536/callback", false},
      {"http://127.0.0.1:99999999999/callback", false},
      {"http://127.0.0.1:0/callback", false},
      {"http://127.0.0.1:/callback", false},
      {"http://127.0.0.1:8x/callback", false},
      {"http://127.0.0.1:8080/Callback", false},
      {"http://127.0.0.1:-1/callback", false},
  };
  for (const auto& c : callbacks) EXPECT_EQ(is_loopback_callback_uri(c.text), c.callback) << c.text;

  // Letters, digits, "_" and "-" are accepted, and at least one character is required. The last
  // refused text is the two UTF-8 bytes of an accented letter, so bytes outside ASCII don't count
  // as letters.
  EXPECT_TRUE(is_oauth_token("aZ09_-"));
  for (const char* bad : {"", "a.b", "a b", "a~", "\xC3\xA9"}) EXPECT_FALSE(is_oauth_token(bad)) << bad;

  // With a repeated key the first value wins, and client_id_matches looks at that one only: "x1"
  // matches, "x2" doesn't. In a whole request a repeat is refused anyway, as the row with two
  // state pairs shows.
  const QueryPairs pairs = {{"client_id", "x1"}, {"client_id", "x2"}};
  EXPECT_EQ(query_value(pairs, "client_id"), "x1");
  EXPECT_EQ(query_value(pairs, "scope"), std::nullopt);
  EXPECT_TRUE(client_id_matches(pairs, "x1"));
  EXPECT_FALSE(client_id_matches(pairs, "x2"));
  EXPECT_FALSE(client_id_matches({{"client_id", ""}}, ""));  // an empty id never matches

  // Scopes are split at spaces and compared whole and with their letter case, hence the refusal of
  // "mail.send".
  EXPECT_TRUE(microsoft_scopes_allowed("Mail.Send Calendars.ReadWrite"));
  EXPECT_FALSE(microsoft_scopes_allowed("mail.send"));
  EXPECT_TRUE(google_calendar_scopes_allowed("email https://www.googleapis.com/auth/calendar.events"));
  // This is a true prefix of the accepted calendar.events scope, so it would slip through if
  // scopes were matched by their beginning.
  EXPECT_FALSE(google_calendar_scopes_allowed("https://www.googleapis.com/auth/calendar"));
  // The leading space makes an empty first scope, which is in no allowed set. The table's rows
  // with a trailing or a double space fail for the same reason.
  EXPECT_FALSE(scopes_within(" openid", {"openid"}));
}

// The hand-off splits each query as URLSearchParams does; Node answers for the table's queries
// and for the form-encoding corners.
TEST(BrowserAllowList, QuerySplitMatchesUrlSearchParams) {
  std::vector<string> queries;
  // Help links without a query contribute an empty string, so the case of no pairs at all is
  // compared too.
  for (const auto& c : cases()) queries.push_back(url_of(c.requested).query());
  // The corners of form decoding: "a=1&&b" skips the empty piece, "=x" has an empty key and "k" an
  // empty value, and "a==b" splits at the first "=" to give "=b". The broken escapes in "%ZZ=%2"
  // stay as written, and invalid UTF-8 such as %FF becomes the replacement character. "+" reads as
  // a space, while "%2B" is a real plus.
  for (const char* q : {"openid+email", "openid%20%20email", "a=1&&b", "=x", "k", "a==b", "%ZZ=%2", "%C3%28=%FF",
                        "a+b=c+d&a+b=e", "scope=%2B"})
    queries.emplace_back(q);

  test::TempDir dir("allow-list-oracle");
  common::Json request = {{"urls", common::Json::array()}, {"queries", common::Json::array()}};
  // Hex carries each query byte for byte through the JSON file, so neither quoting nor escaping
  // can alter what Node gets to split.
  for (const auto& q : queries) request["queries"].push_back(common::to_hex_lower(q));
  ASSERT_TRUE(common::write_file(dir / "request.json", request.dump()));
  string out;
  // Node must be installed and the script must exit with 0; anything else ends the test here,
  // before its output is parsed. The script's path is a string literal joined in at compile time.
  ASSERT_EQ(test::run_shell("node " VOSTREL_URL_ORACLE " '" + (dir / "request.json").string() + "'", &out), 0);
  const auto answers = common::Json::parse(out)["queries"];
  // Checked before the loop, because answers are matched to queries by position alone.
  ASSERT_EQ(answers.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    // The query is put into a throwaway address so that it passes through the same reader as a
    // real request before it is split.
    common::Url url = url_of("https://h/p?" + queries[i]);
    const QueryPairs pairs = authorize_request_of(url).pairs;
    // Equal lengths keep `j` within both lists. Pairs are then compared in order and with repeats
    // kept: "a+b=c+d&a+b=e" must give the key "a b" twice, first with "c d" and then with "e".
    ASSERT_EQ(pairs.size(), answers[i].size());
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      EXPECT_EQ(pairs[j].first, answers[i][j][0].get<string>());
      EXPECT_EQ(pairs[j].second, answers[i][j][1].get<string>());
    }
  }
}

}  // namespace
}  // namespace vostrel::shell
