// Which outside addresses a shell page may hand to the user's browser: seventeen fixed help pages,
// matched as whole texts, and OAuth authorisation requests (authorisation-code flow with a loopback
// redirect) to a few services, matched part by part. The tables are data; every test is a pure
// function of the parsed address, its query pairs and the client ids given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/url.hpp"
#include "sidecar/setup_service_state.hpp"

namespace vostrel::shell {

// The outside services' published addresses. Every comparison with them is exact.
namespace outside {
inline constexpr std::string_view kGoogleOAuthHost = "accounts.google.com";
inline constexpr std::string_view kGoogleScopePrefix = "https://www.googleapis.com/auth/";
inline constexpr std::string_view kSpotifyAccountsHost = "accounts.spotify.com";
inline constexpr std::string_view kStravaHost = "www.strava.com";
inline constexpr std::string_view kMicrosoftLoginHost = "login.microsoftonline.com";
inline constexpr std::string_view kSlackApiHost = "api.slack.com";
inline constexpr std::string_view kNgrokHost = "ngrok.com";
inline constexpr std::string_view kGoogleAccountHost = "myaccount.google.com";
inline constexpr std::string_view kGoogleCloudConsoleHost = "console.cloud.google.com";
inline constexpr std::string_view kGoogleDriveApiService = "drive.googleapis.com";
inline constexpr std::string_view kGooglePeopleApiService = "people.googleapis.com";
inline constexpr std::string_view kGoogleCalendarApiService = "calendar-json.googleapis.com";
inline constexpr std::string_view kNotionHost = "www.notion.so";
inline constexpr std::string_view kAzurePortalHost = "portal.azure.com";
inline constexpr std::string_view kDropboxHost = "www.dropbox.com";
inline constexpr std::string_view kFacebookDevelopersHost = "developers.facebook.com";
inline constexpr std::string_view kSendblueHost = "sendblue.co";
inline constexpr std::string_view kSendblueDashboardHost = "dashboard.sendblue.co";
inline constexpr std::string_view kSendblueSignupHost = "app.sendblue.co";
inline constexpr std::string_view kSpotifyDeveloperHost = "developer.spotify.com";
}  // namespace outside

// The query split by the form-encoding rules, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// How a check treats one query key: it must be there, or it may be (its value unexamined). A key a
// check does not name fails the check.
enum class KeyRule { required, allowed };
struct KeyRuleRow {
  std::string_view key;
  KeyRule rule;
};

// One row of the provider table: the authorisation endpoint, its scopes, and whether PKCE is
// required (and checked) there.
struct OAuthProvider {
  std::string_view name;
  std::string_view host;
  std::string_view path;
  std::vector<std::string> scopes;
  bool pkce_required = false;
};

// An authorisation endpoint whose client id must be the one the setup service announced.
struct FixedClientCheck {
  std::string_view name;
  std::string_view host;
  std::string_view path;
  std::vector<std::string> scopes;
  std::vector<KeyRuleRow> keys;
};

// The requested address as the authorisation tests see it.
struct AuthorizeRequest {
  std::string scheme;
  std::string host;
  bool has_port = false;
  bool extras = false;  // a user name, a password or a fragment (a bare "#" counts)
  std::string path;
  QueryPairs pairs;
};

const std::vector<std::string>& help_links();
const std::vector<OAuthProvider>& oauth_providers();
const std::vector<KeyRuleRow>& provider_key_rules(const OAuthProvider& provider);
const FixedClientCheck& google_calendar_check();
const FixedClientCheck& microsoft_check();

// The parts of a parsed address; the query split by the form-encoding rules.
AuthorizeRequest authorize_request_of(const common::Url& url);

bool is_help_link(std::string_view normalised);
bool is_provider_authorize_url(const AuthorizeRequest& request);
bool is_google_calendar_authorize_url(const AuthorizeRequest& request, const std::optional<std::string>& client_id);
bool is_microsoft_authorize_url(const AuthorizeRequest& request, const std::optional<std::string>& client_id);

// Value tests.
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view key);
bool client_id_matches(const QueryPairs& pairs, std::string_view id);
bool is_oauth_token(std::string_view text);
bool is_loopback_callback_uri(std::string_view text);
bool scopes_within(std::string_view scope, const std::vector<std::string>& allowed);
bool google_calendar_scopes_allowed(std::string_view scope);
bool microsoft_scopes_allowed(std::string_view scope);
// Every key named by the rules (none twice) and every required key present.
bool keys_follow(const QueryPairs& pairs, const std::vector<KeyRuleRow>& rules);

// Which rules a requesting page may use: tier 1 for any page the shell may show, tier 2 (the
// fixed-client checks) only for the own pages and the accounts interface.
bool page_in_second_tier(const common::Url& page);

// The whole decision for one request from a window whose page is `page`; `ids` are the client ids
// the setup service announced (read only when the second tier is reached).
bool is_allowed_browser_url(const common::Url& page, const common::Url& requested,
                            const std::function<sidecar::OAuthClientIds()>& ids);

}  // namespace vostrel::shell
