/*
 * Decides whether an address that a shell page asks for may go to the user's browser, by holding
 * it against fixed tables that are built on first use and then only read. is_allowed_browser_url
 * takes the address apart once, tries the help links and the provider table for a page of the
 * first tier, then the fixed-client checks for a page of the second. In both kinds of
 * authorisation check keys_follow runs before the value tests: it turns repeated keys away, so the
 * first value query_value finds is also the only one. Keep that order when adding a test.
 */
#include "shell/windows/url_allow_list.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "common/own_origin.hpp"
#include "shell/windows/nav_guards.hpp"

namespace vostrel::shell {
namespace {

using std::string;
using std::string_view;

constexpr string_view kHttps = "https";
constexpr string_view kCode = "code";
constexpr string_view kS256 = "S256";
constexpr string_view kQueryMode = "query";
constexpr string_view kCallbackStart = "http://127.0.0.1:";
constexpr string_view kCallbackEnd = "/callback";
constexpr unsigned kLargestPort = 65535;

string https(string_view host, string_view path) { return string(kHttps) + "://" + string(host) + string(path); }
string google_scope(string_view name) { return string(outside::kGoogleScopePrefix) + string(name); }

// Host and path are compared whole, so a subdomain, a longer path or a trailing slash fails, and
// so does a port or any of the extras even when the rest fits.
bool has_shape(const AuthorizeRequest& request, string_view host, string_view path) {
  return request.host == host && request.path == path && request.scheme == kHttps && !request.has_port &&
         !request.extras;
}

// An absent key and a different value both give false. The comparison minds case: "s256" does not
// pass for "S256".
bool value_is(const QueryPairs& pairs, string_view key, string_view expected) {
  auto value = query_value(pairs, key);
  return value && *value == expected;
}

// For values judged by their form rather than against one fixed text. The test runs only when the
// key is present, but it must cope with an empty value, as "state=" gives one.
template <class Test>
bool value_passes(const QueryPairs& pairs, string_view key, Test test) {
  auto value = query_value(pairs, key);
  return value && test(*value);
}

// The keys of every authorisation request of the code flow: five required, the PKCE pair under
// `pkce`, then the endpoint's own.
std::vector<KeyRuleRow> code_flow_keys(KeyRule pkce, std::initializer_list<KeyRuleRow> own) {
  // The rows keep views of their key names, so a name passed in `own` must outlive the table. The
  // string literals used here do.
  std::vector<KeyRuleRow> keys = {
      {"client_id", KeyRule::required}, {"response_type", KeyRule::required},
      {"state", KeyRule::required},     {"redirect_uri", KeyRule::required},
      {"scope", KeyRule::required},     {"code_challenge_method", pkce},
      {"code_challenge", pkce},
  };
  keys.insert(keys.end(), own);
  return keys;
}

bool is_client_id_text(string_view text) { return sidecar::is_valid_oauth_client_id(text); }

// `microsoft` adds the value tests for response_mode and nonce. It belongs with a table that names
// both keys: under the Google Calendar keys either one is unknown and keys_follow has already
// refused the request.
bool fixed_client_check(const FixedClientCheck& check, const AuthorizeRequest& request,
                        const std::optional<string>& client_id, bool microsoft) {
  if (!has_shape(request, check.host, check.path) || !keys_follow(request.pairs, check.keys)) return false;
  const QueryPairs& pairs = request.pairs;
  // Until the setup service has announced an id there is nothing to compare with, so the request
  // is refused.
  if (!client_id || !client_id_matches(pairs, *client_id)) return false;
  if (!value_is(pairs, "response_type", kCode)) return false;
  if (microsoft && !value_is(pairs, "response_mode", kQueryMode)) return false;
  if (!value_is(pairs, "code_challenge_method", kS256)) return false;
  // Only the form of the challenge can be tested here, because the verifier it was made from is
  // not part of an authorisation request.
  if (!value_passes(pairs, "code_challenge", is_oauth_token)) return false;
  if (!value_passes(pairs, "state", is_oauth_token)) return false;
  if (microsoft && !value_passes(pairs, "nonce", is_oauth_token)) return false;
  if (!value_passes(pairs, "redirect_uri", is_loopback_callback_uri)) return false;
  return value_passes(pairs, "scope", [&](string_view scope) { return scopes_within(scope, check.scopes); });
}

}  // namespace

// Entries are compared with the parser's own text of an address, so they must be written the way
// it writes one; hence the "/" after a host that has no further path.
const std::vector<string>& help_links() {
  using namespace outside;
  static const std::vector<string> links = {
      https(kSlackApiHost, "/apps"),
      https(kNgrokHost, "/download"),
      https(kGoogleAccountHost, "/apppasswords"),
      https(kGoogleCloudConsoleHost, "/projectcreate"),
      https(kGoogleCloudConsoleHost, "/apis/credentials"),
      https(kGoogleCloudConsoleHost, "/apis/library/" + string(kGoogleDriveApiService)),
      https(kGoogleCloudConsoleHost, "/apis/library/" + string(kGooglePeopleApiService)),
      https(kGoogleCloudConsoleHost, "/apis/library/" + string(kGoogleCalendarApiService)),
      https(kNotionHost, "/profile/integrations"),
      https(kAzurePortalHost, "/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade"),
      https(kDropboxHost, "/developers/apps/create"),
      https(kFacebookDevelopersHost, "/apps/"),
      https(kSendblueHost, "/"),
      https(kSendblueDashboardHost, "/api-credentials"),
      https(kSendblueSignupHost, "/company-signup"),
      https(kStravaHost, "/settings/api"),
      https(kSpotifyDeveloperHost, "/dashboard"),
  };
  return links;
}

// is_provider_authorize_url finds its row by host alone, so a host may stand here once: a second
// row for it would never be reached.
const std::vector<OAuthProvider>& oauth_providers() {
  using namespace outside;
  static const std::vector<OAuthProvider> providers = {
      {"Google",
       kGoogleOAuthHost,
       "/o/oauth2/v2/auth",
       {"openid", "email", "profile", google_scope("drive.readonly"), google_scope("calendar"),
        google_scope("contacts.readonly"), google_scope("gmail.modify"), google_scope("tasks.readonly")},
       true},
      {"Strava", kStravaHost, "/oauth/authorize", {"activity:read_all"}, false},
      {"Spotify", kSpotifyAccountsHost, "/authorize", {"user-read-recently-played"}, false},
  };
  return providers;
}

// The two lists differ in the PKCE pair alone. Where PKCE is not required a challenge may still be
// sent, and its value is then not looked at.
const std::vector<KeyRuleRow>& provider_key_rules(const OAuthProvider& provider) {
  static const std::vector<KeyRuleRow> with_pkce =
      code_flow_keys(KeyRule::required, {{"prompt", KeyRule::allowed}, {"access_type", KeyRule::allowed}});
  static const std::vector<KeyRuleRow> without_pkce =
      code_flow_keys(KeyRule::allowed, {{"prompt", KeyRule::allowed}, {"access_type", KeyRule::allowed}});
  return provider.pkce_required ? with_pkce : without_pkce;
}

// Shares host and path with the Google row of the provider table but not its scopes or keys:
// "calendar.events" and login_hint are missing there, so a request with either can pass only
// through this check.
const FixedClientCheck& google_calendar_check() {
  static const FixedClientCheck check{
      "Google Calendar",
      outside::kGoogleOAuthHost,
      "/o/oauth2/v2/auth",
      {"email", "openid", google_scope("calendar.events"), google_scope("calendar.calendarlist.readonly")},
      code_flow_keys(
          KeyRule::required,
          {{"prompt", KeyRule::allowed}, {"access_type", KeyRule::allowed}, {"login_hint", KeyRule::allowed}}),
  };
  return check;
}

// A key marked allowed passes with whatever value it has. The two extra required keys,
// response_mode and nonce, have their values tested in fixed_client_check.
const FixedClientCheck& microsoft_check() {
  static const FixedClientCheck check{
      "Microsoft",
      outside::kMicrosoftLoginHost,
      "/common/oauth2/v2.0/authorize",
      {"email", "openid", "profile", "User.Read", "Mail.Send", "Contacts.Read", "offline_access", "Mail.ReadWrite",
       "Calendars.ReadWrite"},
      code_flow_keys(KeyRule::required, {{"prompt", KeyRule::allowed},
                                         {"login_hint", KeyRule::allowed},
                                         {"response_mode", KeyRule::required},
                                         {"nonce", KeyRule::required}}),
  };
  return check;
}

// Takes the address apart without judging it. With no query the pairs stay empty, and keys_follow
// then fails for want of the required keys.
AuthorizeRequest authorize_request_of(const common::Url& url) {
  AuthorizeRequest request;
  request.scheme = url.scheme();
  request.host = url.hostname;
  request.has_port = !url.port.empty();
  request.extras = !url.username.empty() || !url.password.empty() || url.has_fragment;
  request.path = url.pathname;
  if (url.has_query) request.pairs = common::parse_query_pairs(url.query());
  return request;
}

bool is_help_link(string_view normalised) {
  const auto& links = help_links();
  return std::find(links.begin(), links.end(), normalised) != links.end();
}

// The first pass refuses unknown and repeated keys, the second looks for required keys that never
// came. Two client_id pairs fail in the first pass, a request without state in the second.
bool keys_follow(const QueryPairs& pairs, const std::vector<KeyRuleRow>& rules) {
  // Holds views of the rules' own key names, which outlive the set.
  std::set<string_view> seen;
  for (const auto& [key, value] : pairs) {
    auto row = std::find_if(rules.begin(), rules.end(), [&](const KeyRuleRow& r) { return r.key == key; });
    if (row == rules.end()) return false;
    if (!seen.insert(row->key).second) return false;  // a key twice, even with the same value
  }
  for (const auto& row : rules)
    if (row.rule == KeyRule::required && !seen.contains(row.key)) return false;
  return true;
}

// The host picks one row, and that row's path, keys and scopes then apply. The client id needs
// only a valid form here, unlike in the fixed-client checks, which compare it with an announced
// one.
bool is_provider_authorize_url(const AuthorizeRequest& request) {
  const auto& providers = oauth_providers();
  auto row =
      std::find_if(providers.begin(), providers.end(), [&](const OAuthProvider& p) { return p.host == request.host; });
  if (row == providers.end()) return false;
  if (!has_shape(request, row->host, row->path) || !keys_follow(request.pairs, provider_key_rules(*row))) return false;
  const QueryPairs& pairs = request.pairs;
  if (!value_passes(pairs, "client_id", is_client_id_text)) return false;
  if (!value_is(pairs, "response_type", kCode)) return false;
  if (!value_passes(pairs, "state", is_oauth_token)) return false;
  if (!value_passes(pairs, "redirect_uri", is_loopback_callback_uri)) return false;
  if (!value_passes(pairs, "scope", [&](string_view scope) { return scopes_within(scope, row->scopes); })) return false;
  if (row->pkce_required) {
    if (!value_is(pairs, "code_challenge_method", kS256)) return false;
    if (!value_passes(pairs, "code_challenge", is_oauth_token)) return false;
  }
  return true;
}

bool is_google_calendar_authorize_url(const AuthorizeRequest& request, const std::optional<string>& client_id) {
  return fixed_client_check(google_calendar_check(), request, client_id, false);
}

bool is_microsoft_authorize_url(const AuthorizeRequest& request, const std::optional<string>& client_id) {
  return fixed_client_check(microsoft_check(), request, client_id, true);
}

// Gives the first match. A key with an empty value yields an empty string, not nullopt, so callers
// can tell it from an absent key.
std::optional<string> query_value(const QueryPairs& pairs, string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

bool client_id_matches(const QueryPairs& pairs, string_view id) {
  // Without this, an empty id would match a request whose client_id is empty.
  if (id.empty()) return false;
  auto value = query_value(pairs, "client_id");
  return value && *value == id;
}

// Accepts the alphabet of base64url without padding, of any length above zero; "+", "/", "=" and
// "." all fail.
bool is_oauth_token(string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_loopback_callback_uri(string_view text) {
  if (!text.starts_with(kCallbackStart) || !text.ends_with(kCallbackEnd)) return false;
  if (text.size() <= kCallbackStart.size() + kCallbackEnd.size()) return false;  // at least one digit
  const string_view digits =
      text.substr(kCallbackStart.size(), text.size() - kCallbackStart.size() - kCallbackEnd.size());
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // The port is at most 65535 before this step, so the result is at most 655359 and cannot
    // overflow. "65536" is refused at its last digit, while "008080" passes as 8080.
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > kLargestPort) return false;  // leading zeros never push it over
  }
  // Refuses port 0, however many zeros it is written with.
  return port >= 1;
}

// Order and repeats do not matter. An empty scope fails because its one piece is empty, and
// "openid " fails because an empty piece follows the space.
bool scopes_within(string_view scope, const std::vector<string>& allowed) {
  // Every piece between single spaces, the empty ones too, must be one of the list.
  std::size_t start = 0;
  while (true) {
    const std::size_t space = scope.find(' ', start);
    const string_view piece = scope.substr(start, space == string_view::npos ? string_view::npos : space - start);
    if (std::find(allowed.begin(), allowed.end(), piece) == allowed.end()) return false;
    // Reached only after the current piece has passed, so the last one is tested as well.
    if (space == string_view::npos) return true;
    start = space + 1;
  }
}

// These two read the lists of the full checks, so both answers change together when a scope is
// added.
bool google_calendar_scopes_allowed(string_view scope) { return scopes_within(scope, google_calendar_check().scopes); }
bool microsoft_scopes_allowed(string_view scope) { return scopes_within(scope, microsoft_check().scopes); }

// The port is compared as text and must be written in the address; a loopback page on another port
// stays in the first tier at most.
bool page_in_second_tier(const common::Url& page) {
  if (common::is_own_origin(page)) return true;
  return page.scheme() == "http" && page.hostname == kLoopbackHost && page.port == std::to_string(kAccountsUiPort);
}

// A page may belong to both tiers, so a request that fails the first still goes on to the second.
bool is_allowed_browser_url(const common::Url& page, const common::Url& requested,
                            const std::function<sidecar::OAuthClientIds()>& ids) {
  const AuthorizeRequest request = authorize_request_of(requested);
  if (is_allowed_app_url(page)) {
    if (is_help_link(requested.href)) return true;
    if (is_provider_authorize_url(request)) return true;
  }
  if (!page_in_second_tier(page)) return false;
  // Asked for only now, after the page has passed the tier test. An empty function stands for
  // default ids.
  const sidecar::OAuthClientIds announced = ids ? ids() : sidecar::OAuthClientIds{};
  return is_google_calendar_authorize_url(request, announced.google_calendar) ||
         is_microsoft_authorize_url(request, announced.microsoft);
}

}  // namespace vostrel::shell
