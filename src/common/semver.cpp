/*
 * Parses, prints and orders semantic versions. The parser moves one shared position through the
 * three core numbers, then an optional '-' part and an optional '+' part, and accepts the text
 * only if that position reaches its end. Ordering goes through the core numbers, the pre-release
 * list and, for the full order, the build list; both lists use the same identifier comparison.
 * Comparisons answer exactly -1, 0 or 1, so a nonzero result can be returned as it is.
 */
#include "common/semver.hpp"

#include <algorithm>

namespace vostrel::common {
namespace {

constexpr const char* kEmpty = "empty string, expected a semantic version";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Bytes outside printable ASCII are shown in hex, as in "byte 0xc3". The unsigned copy keeps a
// negative char from becoming a bad table index.
std::string describe_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  const char* hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

// Reads one number of the version core at pos; advances pos past it.
std::expected<std::uint64_t, std::string> read_core_number(std::string_view text, std::size_t& pos, const char* what) {
  if (pos >= text.size()) return std::unexpected(std::string("unexpected end of input while parsing ") + what);
  if (!is_digit(text[pos]))
    return std::unexpected("unexpected character " + describe_char(text[pos]) + " while parsing " + what);
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, so the sum cannot wrap. At 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string("value of ") + what + " is too large");
    value = value * 10 + digit;
    ++pos;
  }
  // A lone "0" is valid; "01" is not.
  if (pos - start > 1 && text[start] == '0') return std::unexpected(std::string("invalid leading zero in ") + what);
  return value;
}

// Reads dot-separated identifiers up to end (or up to '+' for a pre-release part).
std::expected<std::vector<std::string>, std::string> read_identifiers(std::string_view text, std::size_t& pos,
                                                                      bool pre_release) {
  const char* what = pre_release ? "pre-release identifier" : "build metadata";
  std::vector<std::string> out;
  while (true) {
    std::size_t start = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    std::string_view ident = text.substr(start, pos - start);
    // A missing identifier has two messages: "1.0.0-_" names the stray character, while "1.0.0-",
    // "1.0.0-a..b" and "1.0.0-+x" report an empty segment.
    if (ident.empty()) {
      if (pos < text.size() && text[pos] != '.' && !(pre_release && text[pos] == '+'))
        return std::unexpected("unexpected character " + describe_char(text[pos]) + " in " + what);
      return std::unexpected(std::string("empty identifier segment in ") + what);
    }
    // Only purely numeric pre-release identifiers are refused: "01" fails, "0" and "01a" pass.
    // Build identifiers may have leading zeros.
    if (pre_release && ident.size() > 1 && ident[0] == '0' && all_digits(ident))
      return std::unexpected(std::string("invalid leading zero in ") + what);
    out.emplace_back(ident);
    if (pos < text.size() && text[pos] == '.') {
      // After a dot the loop must find another identifier, so a trailing dot ends in the
      // empty-segment error.
      ++pos;
      continue;
    }
    // For a pre-release, pos is left on the '+', where parse_semver looks for the build part.
    if (pos == text.size() || (pre_release && text[pos] == '+')) return out;
    return std::unexpected("unexpected character " + describe_char(text[pos]) + " in " + what);
  }
}

// string_view::compare may return any magnitude; this reduces it to -1, 0 or 1.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Numeric identifiers of any length compare by value: without leading zeros, the longer is the
// larger, and equal lengths compare as text.
int compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    // Stops before the last character, so "000" becomes "0" and not an empty text.
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // No conversion to an integer takes place, so long identifiers cannot overflow: "9" is below
  // "10" because it is shorter.
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  int c = sign(sa.compare(sb));
  if (c != 0) return c;
  // Same value written with different leading zeros (only possible in a build part): the
  // shorter text is lower, so only equal texts compare equal.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// Two numbers compare by value, a number is below a text, and two texts compare byte by byte, so
// upper case sorts before lower case.
int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numeric(a, b);
  if (na) return -1;
  if (nb) return 1;
  return sign(a.compare(b));
}

// The first difference decides; if one list runs out first it is lower, so "rc" is below "rc.1"
// and an empty list is below any other.
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = compare_identifier(a[i], b[i]);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Compares instead of subtracting, because an unsigned difference would wrap.
int compare_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::expected<SemVersion, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(kEmpty));
  SemVersion v;
  std::size_t pos = 0;
  auto major = read_core_number(text, pos, "major version number");
  if (!major) return std::unexpected(major.error());
  if (pos >= text.size() || text[pos] != '.')
    return std::unexpected(pos >= text.size()
                               ? std::string("unexpected end of input while parsing major version number")
                               : "unexpected character " + describe_char(text[pos]) + " after major version number");
  ++pos;
  auto minor = read_core_number(text, pos, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (pos >= text.size() || text[pos] != '.')
    return std::unexpected(pos >= text.size()
                               ? std::string("unexpected end of input while parsing minor version number")
                               : "unexpected character " + describe_char(text[pos]) + " after minor version number");
  ++pos;
  auto patch = read_core_number(text, pos, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = read_identifiers(text, pos, true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = read_identifiers(text, pos, false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  // A successful identifier part stops at the end or at the '+' handled above, so text is left
  // here only when something other than '-' or '+' follows the patch number, as in "1.2.3 ".
  if (pos != text.size())
    return std::unexpected("unexpected character " + describe_char(text[pos]) + " after patch version number");
  return v;
}

// "vv1.2.3" is accepted too, and a text of nothing but 'v' fails with the empty-string error.
std::expected<SemVersion, std::string> parse_semver_lower_v(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == 'v') ++i;
  return parse_semver(text.substr(i));
}

std::string semver_to_string(const SemVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // An empty list adds nothing, not even its lead character, so the printed form parses again.
  auto append = [&](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  append('-', v.pre);
  append('+', v.build);
  return out;
}

int semver_compare_precedence(const SemVersion& a, const SemVersion& b) {
  if (int c = compare_u64(a.major, b.major)) return c;
  if (int c = compare_u64(a.minor, b.minor)) return c;
  if (int c = compare_u64(a.patch, b.patch)) return c;
  // A version with a pre-release part is below the same version without one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Here both lists are empty, which compares equal, or both hold identifiers.
  return compare_lists(a.pre, b.pre);
}

int semver_compare(const SemVersion& a, const SemVersion& b) {
  if (int c = semver_compare_precedence(a, b)) return c;
  // Reached only on equal precedence: 1.2.3 against 1.2.3+2 compares an empty list with one entry
  // and gives -1.
  return compare_lists(a.build, b.build);
}

}  // namespace vostrel::common
