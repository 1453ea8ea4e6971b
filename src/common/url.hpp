// A URL reader following the WHATWG URL rules for the schemes this program meets (http, https,
// ws, wss, ftp, file, the own-page scheme, about: and other opaque ones), with the query-pair rules
// of URLSearchParams. International host names are read as the rules say, through ICU's UTS #46
// processing with the rules' options, and come out in their ASCII ("xn--") form; a name that
// processing refuses is refused. Input that is not valid UTF-8 is read with U+FFFD in place of
// each bad sequence, so every field is valid UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::common {

// The parts as a browser's URL object shows them: protocol with its ":", search with "?" and
// hash with "#" (each empty when absent or empty), port empty when it is the scheme's default.
struct Url {
  std::string href;
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
  bool has_query = false;     // "?" present, even with nothing after it
  bool has_fragment = false;  // "#" present, even with nothing after it

  std::string scheme() const;  // protocol without ":"
  std::string host() const;    // hostname, ":" and port when a port is set
  // The port written or the scheme's default (80 http, 443 https); none otherwise.
  std::optional<std::uint16_t> port_or_default() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp, and for the own-page scheme:
  // "vostr://localhost" is the origin the shell's own pages report, although a browser's URL
  // object says "null" for that scheme as for every non-special one. "null" otherwise (file:,
  // about:, opaque schemes, and the own-page scheme without a host).
  std::string origin() const;
  std::string query() const;     // search without "?"
  std::string fragment() const;  // hash without "#"
};

// Parses an absolute URL, or a relative one against base. The error names the failure and starts
// with "invalid URL". The own-page scheme is not special: "vostr://localhost/x" has the host
// "localhost" (kept in its case, as any opaque host) and the path "/x". A base is read from its
// href; one whose href is not a URL is refused.
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// Splits a query (without "?") into pairs by the URLSearchParams rules ("+" is a space,
// percent-decoding, invalid UTF-8 replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

}  // namespace vostrel::common
