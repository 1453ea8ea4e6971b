/*
 * Decides whether updater settings may be used and hands back the configured key text when they
 * may. vet_updater_settings checks the key, the two verification switches and then each endpoint,
 * stopping at the first failure with a reason; read_updater_config and the two plug-in lookups
 * reduce that to the key or none. An endpoint passes two stages: update_url_allowed judges the raw
 * text, where placeholders and dot segments are still visible, and update_url_passes_rules judges
 * the parsed host and path. The state kept between calls is the built-in refused key id, parsed on
 * first use and constant afterwards.
 */
#include "update/settings_vetting.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>

#include "common/ascii.hpp"
#include "common/io.hpp"
#include "common/utf8.hpp"

#ifndef VOSTREL_REFUSED_UPDATE_KEY_ID
#error "VOSTREL_REFUSED_UPDATE_KEY_ID must name the refused update key id"
#endif

namespace vostrel::update {
namespace {

// The position in this table numbers the replacement text: update_url_allowed turns the second
// entry into "template1".
constexpr std::string_view kPlaceholders[] = {"{{target}}", "{{arch}}", "{{current_version}}", "{{bundle_type}}"};

struct Replacement {
  std::string_view from;
  std::string_view to;
};
// In a percent-encoded path the placeholders have these spellings. update_url_passes_rules refuses
// a percent sign, so they become plain words first. The match is case-sensitive: the same text
// written with %7b stays as it is and is refused.
constexpr Replacement kEncodedPlaceholders[] = {
    {"%7B%7Btarget%7D%7D", "target"},
    {"%7B%7Barch%7D%7D", "arch"},
    {"%7B%7Bcurrent_version%7D%7D", "current-version"},
    {"%7B%7Bbundle_type%7D%7D", "bundle-type"},
};

// Looked for anywhere in a lower-cased path segment. Two of these count in has_secret_word only as
// whole words, so "mysignature" is refused in a path but not as a host label.
constexpr std::string_view kPathSegmentWords[] = {"token",  "secret",     "passw",     "apikey",
                                                  "bearer", "credential", "signature", "authorization"};
constexpr std::string_view kSecretContained[] = {"token", "secret", "passw", "apikey", "bearer", "credential"};
// These count only when they fill a whole run of letters and digits: "release-key" is caught,
// "keyboard" is not.
constexpr std::string_view kSecretWholeWords[] = {"key",       "auth", "authorization", "pass",
                                                  "signature", "sas",  "jwt",           "pwd"};
// The leading dot keeps the match on a label boundary, so "nas.home" matches and "myhome" does
// not.
constexpr std::string_view kPrivateSuffixes[] = {".invalid", ".local",    ".localhost",   ".test",
                                                 ".example", ".lan",      ".internal",    ".home",
                                                 ".corp",    ".intranet", ".localdomain", ".arpa"};

constexpr std::string_view kUntrustedComment = "untrusted comment:";

// Plain comparisons do not depend on the locale and are defined for negative char values, unlike
// the standard character tests.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using common::ascii_lower;

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The search resumes after the inserted text, so a replacement is never replaced again. An empty
// "from" would match at every position without end, so it must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// The name rules rely on this to notice doubled or trailing dots.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Leaving hyphens out makes an identifier count the same however it is grouped.
std::size_t count_not_hyphen(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != '-'; }));
}

bool has_digit(std::string_view text) { return std::any_of(text.begin(), text.end(), is_ascii_digit); }

// inet_pton does not accept the brackets a URL puts round an IPv6 address, so they are cut off
// first. The 16-byte buffer is large enough for both families.
bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

// The refused-key check of the public key text: true when the key is the refused one.
bool is_refused_key(const std::string& pubkey, const RefusedKeyId& refused) {
  // The key may be configured as plain key text or as base64 of that whole text. When decoding
  // fails or does not give UTF-8, the text is examined as it was configured.
  std::string examined = pubkey;
  if (auto decoded = base64_decode_strict(trim(pubkey)); decoded && common::is_valid_utf8(*decoded))
    examined = *decoded;
  // Minisign prints the id in the comment line of a public key, so a match anywhere in the text,
  // comments included, is enough.
  if (contains(examined, refused.hex)) return true;
  for (std::string line : split(examined, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= kUntrustedComment.size() && line.starts_with(kUntrustedComment)) continue;
    if (trim(line).empty()) continue;
    // Only the first key line is looked at.
    auto key = base64_decode_strict(trim(line));
    // A minisign public key is 2 algorithm bytes, 8 id bytes and 32 key bytes, 42 in all, so the
    // id is compared from offset 2.
    return key && key->size() == 42 &&
           std::equal(refused.bytes.begin(), refused.bytes.end(),
                      reinterpret_cast<const std::uint8_t*>(key->data()) + 2);
  }
  return false;
}

}  // namespace

// Sixteen digits of 4 bits fill the 64-bit value exactly, so the shifts lose nothing. Lower-case
// digits are refused because the hex form is later searched for as exact text.
std::optional<RefusedKeyId> refused_key_id_from_hex(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : hex) {
    int digit;
    if (is_ascii_digit(c)) digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  RefusedKeyId id;
  id.hex = std::string(hex);
  // The lowest byte goes first: "0123456789ABCDEF" gives EF, CD, AB and so on down to 01, the
  // order in which the id stands in a decoded key.
  for (int i = 0; i < 8; ++i) id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return id;
}

// The static is initialised once, even with several threads calling, and the reference stays valid
// until the process ends.
const RefusedKeyId& builtin_refused_key_id() {
  static const RefusedKeyId id = [] {
    auto parsed = refused_key_id_from_hex(VOSTREL_REFUSED_UPDATE_KEY_ID);
    // A build with a malformed setting must not silently refuse nothing.
    if (!parsed) std::abort();
    return *parsed;
  }();
  return id;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Room for 3 bytes per group of 4 characters, plus one spare group: 56 characters get 45 bytes,
  // and a 42-byte key fits. The true length is set after decoding.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, the sodium call stops at the first character it cannot use and still
  // reports success, so trailing text has to be caught here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// The key comes back exactly as configured, neither trimmed nor decoded. One bad endpoint refuses
// the settings as a whole, and endpoints are numbered from 1 in the reasons.
std::expected<std::string, std::string> vet_updater_settings(const common::Json& settings, bool skip_key_check,
                                                             const RefusedKeyId& refused) {
  using std::unexpected;
  if (!settings.is_object()) return unexpected(std::string("the updater settings are not an object"));
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string() || pubkey->get_ref<const std::string&>().empty())
    return unexpected(std::string("pubkey is missing, not a text or empty"));
  const std::string& key = pubkey->get_ref<const std::string&>();
  if (!skip_key_check && is_refused_key(key, refused)) return unexpected("pubkey is the refused key " + refused.hex);
  for (const char* flag : {"dangerousAcceptInvalidCerts", "dangerousAcceptInvalidHostnames"}) {
    auto it = settings.find(flag);
    if (it != settings.end() && it->is_boolean() && it->get<bool>()) return unexpected(std::string(flag) + " is set");
  }
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return unexpected(std::string("endpoints is missing, not a list or empty"));
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const auto& element = (*endpoints)[i];
    std::string which = "endpoint " + std::to_string(i + 1);
    if (!element.is_string()) return unexpected(which + " is not a text");
    const std::string& text = element.get_ref<const std::string&>();
    auto url = common::parse_url(text);
    if (!url) return unexpected(which + " does not read as a URL: " + url.error());
    if (!update_url_allowed(text, *url)) return unexpected(which + " breaks the update URL rules");
  }
  return key;
}

// Drops the reason, so a caller learns only that updates are not available.
std::optional<std::string> read_updater_config(const common::Json& settings, bool skip_key_check,
                                               const RefusedKeyId& refused) {
  auto vetted = vet_updater_settings(settings, skip_key_check, refused);
  if (!vetted) return std::nullopt;
  return std::move(*vetted);
}

std::optional<std::string> updater_config_from_plugin_settings(const common::Json& plugin_settings,
                                                               const RefusedKeyId& refused) {
  if (!plugin_settings.is_object()) return std::nullopt;
  auto it = plugin_settings.find("updater");
  if (it == plugin_settings.end()) return std::nullopt;
  return read_updater_config(*it, false, refused);
}

std::optional<std::string> updater_config_from_plugin_settings(
    const std::map<std::string, common::Json>& plugin_settings, const RefusedKeyId& refused) {
  auto it = plugin_settings.find("updater");
  if (it == plugin_settings.end()) return std::nullopt;
  return read_updater_config(it->second, false, refused);
}

// Works on a copy in which known placeholders are replaced, so "/{{target}}/{{arch}}" becomes
// "/template0/template1" and its braces do not trip the character check.
bool update_url_allowed(std::string_view text, const common::Url& record) {
  std::string copy(text);
  for (std::size_t i = 0; i < std::size(kPlaceholders); ++i)
    replace_all(copy, kPlaceholders[i], "template" + std::to_string(i));
  std::size_t scheme_end = copy.find("://");
  if (scheme_end == std::string::npos) return false;
  // The search starts behind the "://", so a URL that ends with its host and has no slash is
  // refused.
  std::size_t slash = copy.find('/', scheme_end + 3);
  if (slash == std::string::npos) return false;
  std::string_view path_part = std::string_view(copy).substr(slash + 1);
  // The known placeholders are gone by now, so a brace still here belongs to something else.
  if (copy.find_first_of("%\\{}") != std::string::npos) return false;
  path_part = path_part.substr(0, path_part.find_first_of("?#"));
  // Dot segments are looked for in the raw text because URL parsing may resolve them away.
  for (const auto& segment : split(path_part, '/'))
    if (segment == "." || segment == "..") return false;
  auto url = common::parse_url(text);
  if (!url) return false;
  // Ties the record to the text, so a caller cannot have one URL judged and another one passed
  // along with it.
  if (url->href != record.href) return false;
  return update_url_passes_rules(*url);
}

// Findings about path and labels are gathered in "mark" and take effect near the end; every
// refusal gives the same false, so the order does not alter the answer.
bool update_url_passes_rules(const common::Url& url) {
  const std::string host = ascii_lower(url.hostname);
  const std::vector<std::string> labels = split(host, '.');
  std::string path = url.pathname;
  for (const auto& r : kEncodedPlaceholders) replace_all(path, r.from, r.to);

  bool mark = false;
  // Path characters and segments.
  if (path.find_first_of("%;@\\") != std::string::npos) {
    mark = true;
  } else {
    for (const auto& segment : split(path, '/')) {
      std::string lower = ascii_lower(segment);
      bool bad = lower == ".." || std::any_of(std::begin(kPathSegmentWords), std::end(kPathSegmentWords),
                                              [&](std::string_view w) { return contains(lower, w); });
      if (bad) {
        mark = true;
        break;
      }
    }
  }
  // Host labels that look like secrets or generated identifiers.
  bool label_mark = false;
  for (const auto& label : labels) {
    std::size_t n = count_not_hyphen(label);
    // Hyphens do not count here: "a1b2c3d4e5-f6a7b8c9d0" has 20 other characters and digits among
    // them, so it is refused although each half is short.
    if (has_secret_word(label) || n > 23 || (n >= 20 && has_digit(label))) {
      label_mark = true;
      break;
    }
  }
  if (label_mark) {
    mark = true;
  } else if (labels.size() > 2) {
    // Catches an identifier spread over several labels: two of 16 letters each pass alone but
    // reach 32 together. The last two labels are left out.
    std::string joined;
    for (std::size_t i = 0; i + 2 < labels.size(); ++i) joined += labels[i];
    if (count_not_hyphen(joined) >= 32) mark = true;
  }

  if (!url.href.starts_with("https://") || url.scheme() != "https") return false;
  if (!url.username.empty() || !url.password.empty() || url.has_query || url.has_fragment) return false;
  if (contains(url.href, "@") || host.empty()) return false;
  // Labels made of digits pass the name check, so a dotted IPv4 address is left for is_ip_address
  // to refuse.
  if (labels.size() < 2 || !is_public_dns_name(labels)) return false;
  if (host.back() == '.' || is_ip_address(host)) return false;
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || has_private_host_suffix(host))
    return false;
  if (host == "example.com" || host.ends_with(".example.com")) return false;
  if (mark) return false;
  // Adds the whole-word and length rules to the earlier path check: a segment "key" gets through
  // there and is refused here.
  return !any_segment_has_secret_word(path);
}

// The empty check has to come first, since front() and back() need at least one character.
// Non-ASCII letters are refused.
bool is_public_dns_name(const std::vector<std::string>& labels) {
  for (const auto& label : labels) {
    if (label.empty() || label.size() > 63) return false;
    if (!is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
  }
  return true;
}

// Compares exact case, so the host must already be in lower case.
bool has_private_host_suffix(std::string_view host) {
  return std::any_of(std::begin(kPrivateSuffixes), std::end(kPrivateSuffixes),
                     [&](std::string_view s) { return host.ends_with(s); });
}

// Applies three tests in turn: a long hex text, a word contained anywhere, and each run of letters
// and digits by itself.
bool has_secret_word(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::size_t alnum = static_cast<std::size_t>(std::count_if(lower.begin(), lower.end(), is_ascii_alnum));
  bool hex_like = std::all_of(lower.begin(), lower.end(),
                              [](char c) { return c == '-' || is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
  // Hyphens are allowed so that a UUID is caught: its 32 hex digits stand in runs of at most 12,
  // too short for the run rule below.
  if (alnum >= 32 && hex_like) return true;
  for (auto word : kSecretContained)
    if (contains(lower, word)) return true;
  std::string segment;
  auto segment_is_secret = [](const std::string& p) {
    for (auto word : kSecretWholeWords)
      if (p == word) return true;
    return p.size() >= 32 || (p.size() >= 20 && has_digit(p));
  };
  for (char c : lower) {
    if (is_ascii_alnum(c)) {
      segment += c;
      continue;
    }
    if (segment_is_secret(segment)) return true;
    segment.clear();
  }
  // The last run has no separator after it, so it is tested here; an empty run is not a secret.
  return segment_is_secret(segment);
}

// Segments are tested one by one because a slash would stop the hex test from matching a longer
// path.
bool any_segment_has_secret_word(std::string_view path) {
  for (const auto& segment : split(path, '/'))
    if (has_secret_word(segment)) return true;
  return false;
}

}  // namespace vostrel::update
