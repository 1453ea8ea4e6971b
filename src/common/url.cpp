// The URL reader: the WHATWG basic URL parser, worked over UTF-8 bytes. Every code point the
// parser compares against is ASCII, so walking bytes gives the same result as walking code
// points; bytes of non-ASCII code points are only ever percent-encoded one by one, which is what
// UTF-8 percent-encoding of the whole code point yields.
#include "common/url.hpp"

#include "common/ascii.hpp"
#include "common/hex.hpp"
#include "common/own_origin.hpp"
#include "common/percent_decode.hpp"
#include "common/utf8.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vostrel::common {
namespace {

constexpr const char* kNeedsBase = "invalid URL: a relative URL needs a base";
constexpr const char* kBadBase = "invalid URL: the base URL is not valid";
constexpr const char* kEmptyHost = "invalid URL: the host is missing";
constexpr const char* kBadPort = "invalid URL: the port is not a number";
constexpr const char* kPortRange = "invalid URL: the port is out of range";
constexpr const char* kBadIpv4 = "invalid URL: invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid URL: invalid IPv6 address";
constexpr const char* kForbiddenHost = "invalid URL: forbidden code point in the host";
constexpr const char* kBadDomain = "invalid URL: invalid domain name";

using Failure = std::unexpected<std::string>;

// ---- character classes and percent-encode sets ------------------------------------------------

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return hex_digit_value(static_cast<char>(c)) >= 0; }
char to_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); }

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::component: return in_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::form: return in_set(c, EncodeSet::component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

std::string_view strip_c0_and_space(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

// ---- hosts ---------------------------------------------------------------------------------------

struct Ipv4 {
  std::uint32_t address;
};
struct Ipv6 {
  std::array<std::uint16_t, 8> groups;
};
// A domain or an opaque host, already in its serialised form.
struct Named {
  std::string text;
};
using Host = std::variant<Named, Ipv4, Ipv6>;

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& groups) {
  // Compress the first longest run of two or more zero groups.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && groups[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, groups[i], 16);
    out.append(buf, res.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::string serialize_host(const Host& host) {
  if (const auto* named = std::get_if<Named>(&host)) return named->text;
  if (const auto* v4 = std::get_if<Ipv4>(&host)) return serialize_ipv4(v4->address);
  return serialize_ipv6(std::get<Ipv6>(host).groups);
}

std::expected<Ipv6, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int group_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return Failure(kBadIpv6);
    p += 2;
    compress = ++group_index;
  }
  while (at(p) != -1) {
    if (group_index == 8) return Failure(kBadIpv6);
    if (at(p) == ':') {
      if (compress != -1) return Failure(kBadIpv6);
      ++p;
      compress = ++group_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return Failure(kBadIpv6);
      p -= static_cast<std::size_t>(length);
      if (group_index > 6) return Failure(kBadIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return Failure(kBadIpv6);
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return Failure(kBadIpv6);
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_part == -1) {
            ipv4_part = number;
          } else if (ipv4_part == 0) {
            return Failure(kBadIpv6);
          } else {
            ipv4_part = ipv4_part * 10 + number;
          }
          if (ipv4_part > 255) return Failure(kBadIpv6);
          ++p;
        }
        address[group_index] = static_cast<std::uint16_t>(address[group_index] * 0x100 + ipv4_part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group_index;
      }
      if (numbers_seen != 4) return Failure(kBadIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return Failure(kBadIpv6);
    } else if (at(p) != -1) {
      return Failure(kBadIpv6);
    }
    address[group_index] = static_cast<std::uint16_t>(value);
    ++group_index;
  }
  if (compress != -1) {
    int swaps = group_index - compress;
    group_index = 7;
    while (group_index != 0 && swaps > 0) {
      std::swap(address[group_index], address[compress + swaps - 1]);
      --group_index;
      --swaps;
    }
  } else if (group_index != 8) {
    return Failure(kBadIpv6);
  }
  return Ipv6{address};
}

// One dotted part of an IPv4 address: decimal, 0x-hex or 0-octal. Values past 2^32 saturate,
// which the caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (unsigned char c : in) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_digit_value(static_cast<char>(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<Ipv4, std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Failure(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure(kBadIpv4);
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Failure(kBadIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return Ipv4{static_cast<std::uint32_t>(ipv4)};
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The URL rules' options for UTS #46 with beStrict false: CheckBidi, CheckJoiners, nontransitional
// processing both ways; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off. ICU always
// checks hyphens and lengths, so those of its errors are not counted.
constexpr std::uint32_t kIdnaOptions =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
constexpr std::uint32_t kIdnaIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One processor for the process: ICU's UTS #46 object is immutable and safe to share between
// threads. None when ICU cannot make it.
const UIDNA* idna_processor() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> processor = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(kIdnaOptions, &error);
    if (U_FAILURE(error)) made = nullptr;
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(made, [](UIDNA* p) {
      if (p) uidna_close(p);
    });
  }();
  return processor.get();
}

// One UTS #46 conversion of a whole name (to ASCII or to Unicode) into text; none when ICU fails
// or reports an error that counts.
using IdnaConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);
std::optional<std::string> idna_convert(IdnaConversion convert, std::string_view name) {
  const UIDNA* idna = idna_processor();
  if (!idna || name.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(name.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    const int32_t length = convert(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(error) || (info.errors & ~kIdnaIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool has_ace_label(std::string_view name) {
  for (auto label : split_dots(name)) {
    if (starts_with_ignore_ascii_case(label, "xn--")) return true;
  }
  return false;
}

// The domain-to-ASCII step of the URL rules: a name of ASCII without an "xn--" label is only
// lower-cased; any other goes through UTS #46 ToASCII. A label whose decoded text itself begins
// with "xn--" is refused too (with hyphen checks off, the current UTS #46 asks that; the ICU of
// Debian 12 predates the rule and reports it only among the hyphen errors).
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii && !has_ace_label(domain)) {
    out = ascii_lower(domain);
  } else {
    auto converted = idna_convert(uidna_nameToASCII_UTF8, domain);
    if (!converted) return Failure(kBadDomain);
    if (has_ace_label(*converted)) {
      auto decoded = idna_convert(uidna_nameToUnicodeUTF8, *converted);
      if (!decoded || has_ace_label(*decoded)) return Failure(kBadDomain);
    }
    out = std::move(*converted);
  }
  if (out.empty()) return Failure(kBadDomain);
  return out;
}

std::expected<Host, std::string> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return Failure(kBadIpv6);
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return Failure(v6.error());
    return Host{*v6};
  }
  if (not_special) {
    for (unsigned char c : in) {
      if (is_forbidden_host_byte(c)) return Failure(kForbiddenHost);
    }
    return Host{Named{encode(in, EncodeSet::c0_control)}};
  }
  std::string domain = replace_invalid_utf8(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Failure(ascii.error());
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_byte(c)) return Failure(kForbiddenHost);
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Failure(v4.error());
    return Host{*v4};
  }
  return Host{Named{std::move(*ascii)}};
}

// The host parsed and in its serialised form.
std::expected<std::string, std::string> host_text(std::string_view in, bool not_special) {
  auto host = parse_host(in, not_special);
  if (!host) return Failure(host.error());
  return serialize_host(*host);
}

// ---- the URL record and the state machine --------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; "" is the empty host, none is no host
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;             // the path when opaque_path
  std::vector<std::string> path;  // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special(scheme); }
};

// The base's username, password, host and port.
void take_authority(Record& url, const Record& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) { return equals_ignore_ascii_case(a, b); }
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

constexpr int kEof = -1;

std::expected<Record, std::string> basic_parse(std::string_view raw, const Record* base) {
  std::string input;
  {
    std::string cleaned = replace_invalid_utf8(strip_c0_and_space(raw));
    input.reserve(cleaned.size());
    for (char c : cleaned) {
      if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
  }

  Record url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t size = input.size();
  auto remaining_starts_with = [&](std::size_t pointer, char c) {
    return pointer + 1 < size && input[pointer + 1] == c;
  };
  // Where the authority's parts (userinfo, host, port) end.
  auto ends_authority = [&](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
  };
  // "?" starts an empty query and "#" an empty fragment; false for any other character.
  auto starts_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query = "";
      state = State::query;
      return true;
    }
    if (c == '#') {
      url.fragment = "";
      state = State::fragment;
      return true;
    }
    return false;
  };

  // The pointer may step to -1 ("start over") and is then incremented back to 0.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const std::size_t up = static_cast<std::size_t>(pointer);
    const int c = up < size ? static_cast<unsigned char>(input[up]) : kEof;
    const auto uc = static_cast<unsigned char>(c);
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_alpha(uc)) {
          buffer += to_lower(uc);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_alpha(uc) || is_digit(uc) || c == '+' || c == '-' || c == '.')) {
          buffer += to_lower(uc);
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(up, '/')) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          pointer = -1;
        }
        break;

      case State::no_scheme:
        if (!base || (base->opaque_path && c != '#')) return Failure(kNeedsBase);
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with(up, '/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          take_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (!starts_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          take_authority(url, *base);
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(up, '/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return Failure(kEmptyHost);
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host: {
        const bool port_follows = c == ':' && !inside_brackets;
        if (port_follows || ends_authority(c)) {
          // A port needs a host before it; only a special URL needs one without a port.
          if (buffer.empty() && (port_follows || url.special())) return Failure(kEmptyHost);
          auto host = host_text(buffer, !url.special());
          if (!host) return Failure(host.error());
          url.host = std::move(*host);
          buffer.clear();
          if (port_follows) {
            state = State::port;
          } else {
            state = State::path_start;
            --pointer;
          }
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      }

      case State::port:
        if (c != kEof && is_digit(uc)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return Failure(kPortRange);
            }
            auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return Failure(kBadPort);
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!starts_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(up))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(up)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is left as it is: the path state takes it as the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = host_text(buffer, !url.special());
            if (!host) return Failure(host.error());
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (!starts_query_or_fragment(c) && c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          starts_query_or_fragment(c);
        } else {
          append_encoded(buffer, uc, EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (!starts_query_or_fragment(c) && c != kEof) append_encoded(url.opaque, uc, EncodeSet::c0_control);
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, url.special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          starts_query_or_fragment(c);  // "#" or the end here
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, uc, EncodeSet::fragment);
        break;
    }
    if (c == kEof && pointer >= static_cast<std::ptrdiff_t>(size)) break;
  }
  return url;
}

std::string serialize_path(const Record& url) {
  if (url.opaque_path) return url.opaque;
  std::string out;
  for (const auto& segment : url.path) {
    out += '/';
    out += segment;
  }
  return out;
}

Url to_url(const Record& record) {
  Url url;
  url.protocol = record.scheme + ":";
  url.username = record.username;
  url.password = record.password;
  url.hostname = record.host.value_or("");
  url.port = record.port ? std::to_string(*record.port) : "";
  url.pathname = serialize_path(record);
  url.has_query = record.query.has_value();
  url.has_fragment = record.fragment.has_value();
  url.search = (record.query && !record.query->empty()) ? "?" + *record.query : "";
  url.hash = (record.fragment && !record.fragment->empty()) ? "#" + *record.fragment : "";

  std::string href = url.protocol;
  if (record.host) {
    href += "//";
    if (!record.username.empty() || !record.password.empty()) {
      href += record.username;
      if (!record.password.empty()) href += ":" + record.password;
      href += '@';
    }
    href += *record.host;
    if (record.port) href += ":" + url.port;
  } else if (!record.opaque_path && record.path.size() > 1 && record.path[0].empty()) {
    // Keeps "//" at the start of the path from reading back as an authority.
    href += "/.";
  }
  href += url.pathname;
  if (record.query) href += "?" + *record.query;
  if (record.fragment) href += "#" + *record.fragment;
  url.href = std::move(href);
  return url;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  if (base) {
    auto parsed = basic_parse(base->href, nullptr);
    if (!parsed) return Failure(kBadBase);
    base_record = std::move(*parsed);
  }
  auto record = basic_parse(input, base_record ? &*base_record : nullptr);
  if (!record) return Failure(record.error());
  return to_url(*record);
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view text) {
    std::string spaced(text);
    for (char& ch : spaced) {
      if (ch == '+') ch = ' ';
    }
    return replace_invalid_utf8(percent_decode(spaced));
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view sequence = query.substr(start, amp - start);
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      std::string_view name = sequence.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string Url::scheme() const { return protocol.empty() ? "" : protocol.substr(0, protocol.size() - 1); }

std::string Url::host() const { return port.empty() ? hostname : hostname + ":" + port; }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (!port.empty()) {
    std::uint16_t value = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    if (res.ec == std::errc() && res.ptr == port.data() + port.size()) return value;
    return std::nullopt;
  }
  return default_port(scheme());
}

std::string Url::origin() const {
  const std::string s = scheme();
  if (is_special(s) && s != "file") return protocol + "//" + host();
  // An own-page URL without an authority ("vostr:x") names no page of ours.
  if (s == kOwnScheme && !hostname.empty()) return protocol + "//" + host();
  return "null";
}

std::string Url::query() const { return search.empty() ? "" : search.substr(1); }

std::string Url::fragment() const { return hash.empty() ? "" : hash.substr(1); }

}  // namespace vostrel::common
