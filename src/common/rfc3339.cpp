/*
 * Converts between RFC 3339 text, a struct of calendar fields and Unix milliseconds. Parsing runs
 * a cursor over the text and stops at the first mismatch; the ranges of the date and time are
 * checked only once the whole text has the right shape. Formatting checks the same ranges again,
 * since a caller can fill the struct by hand. The millisecond conversion checks nothing and relies
 * on fields that are already valid.
 */
#include "common/rfc3339.hpp"

#include <cstdio>

namespace vostrel::common {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, because it indexes the table; callers check it first.
int days_in_month(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are lowered first to round down: -1 becomes
  // -400 / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: 1 March gives 0, 1 January (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year is 1969, so era is 4, yoe 369 and
  // doe 135080; 584388 + 135080 - 719468 = 0, the epoch day.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A cursor over the text. A failed read leaves pos_ at the offending character; peek and advance
// do no bounds check, so at_end must be asked first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly n digits naming a field.
  std::expected<int, std::string> digits(int n, const char* field) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= text_.size())
        return std::unexpected(std::string("unexpected end of input while reading the ") + field);
      char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(std::string("expected a digit in the ") + field);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // Accepts either of two characters, which is how 'T' also matches 't'; separators with a single
  // form pass the same character twice.
  std::expected<void, std::string> literal(char want, char alt, const char* what) {
    if (pos_ >= text_.size()) return std::unexpected(std::string("unexpected end of input, expected ") + what);
    char c = text_[pos_];
    if (c != want && c != alt) return std::unexpected(std::string("expected ") + what);
    ++pos_;
    return {};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Returns the error from the enclosing function or declares var with the value. It expands to
// several statements, so it cannot be the sole body of an unbraced if.
#define VOSTREL_TRY(var, expr)                           \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// The do block gives r_ its own scope, so the macro can be used many times in one function.
#define VOSTREL_TRY_VOID(expr)                   \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
  } while (0)

}  // namespace

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  OffsetDateTime out;
  VOSTREL_TRY(year, r.digits(4, "year"));
  VOSTREL_TRY_VOID(r.literal('-', '-', "'-' after the year"));
  VOSTREL_TRY(month, r.digits(2, "month"));
  VOSTREL_TRY_VOID(r.literal('-', '-', "'-' after the month"));
  VOSTREL_TRY(day, r.digits(2, "day"));
  if (r.at_end())
    return std::unexpected(std::string("a date alone is not a date-time: the time and offset are missing"));
  VOSTREL_TRY_VOID(r.literal('T', 't', "'T' between the date and the time"));
  VOSTREL_TRY(hour, r.digits(2, "hour"));
  VOSTREL_TRY_VOID(r.literal(':', ':', "':' after the hour"));
  VOSTREL_TRY(minute, r.digits(2, "minute"));
  VOSTREL_TRY_VOID(r.literal(':', ':', "':' after the minute"));
  VOSTREL_TRY(second, r.digits(2, "second"));
  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.advance();
    int count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits after the ninth are consumed but not added, which keeps nanos below 10^9 and inside
      // 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.advance();
    }
    if (count == 0) return std::unexpected(std::string("expected a digit after the decimal point"));
    // Scales a short fraction up to nanoseconds: ".5" has count 1, so 5 is multiplied by ten eight
    // times to 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (r.at_end()) return std::unexpected(std::string("unexpected end of input, expected the offset"));
  int offset = 0;
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.advance();
  } else if (r.peek() == '+' || r.peek() == '-') {
    int sign = r.peek() == '-' ? -1 : 1;
    r.advance();
    VOSTREL_TRY(oh, r.digits(2, "offset hour"));
    VOSTREL_TRY_VOID(r.literal(':', ':', "':' in the offset"));
    VOSTREL_TRY(om, r.digits(2, "offset minute"));
    if (oh > 23) return std::unexpected(std::string("offset hour out of range"));
    if (om > 59) return std::unexpected(std::string("offset minute out of range"));
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    offset = sign * (oh * 60 + om);
  } else {
    return std::unexpected(std::string("expected 'Z' or a signed offset"));
  }
  if (!r.at_end()) return std::unexpected(std::string("unexpected text after the offset"));

  // Must come before the day check, which uses the month as a table index.
  if (month < 1 || month > 12) return std::unexpected(std::string("month out of range"));
  if (day < 1 || day > days_in_month(year, month))
    return std::unexpected(std::string("day out of range for the month"));
  if (hour > 23) return std::unexpected(std::string("hour out of range"));
  if (minute > 59) return std::unexpected(std::string("minute out of range"));
  // Tested ahead of the general range check so that 60 gets its own message.
  if (second == 60) return std::unexpected(std::string("leap seconds are not supported"));
  if (second > 59) return std::unexpected(std::string("second out of range"));

  out.year = year;
  out.month = month;
  out.day = day;
  out.hour = hour;
  out.minute = minute;
  out.second = second;
  out.nanosecond = nanos;
  out.offset_minutes = offset;
  return out;
}

std::expected<std::string, std::string> format_rfc3339(const OffsetDateTime& v) {
  // The order matters: the month is proven valid before days_in_month is evaluated. Offsets run
  // from -23:59 to +23:59.
  bool ok = v.year >= 0 && v.year <= 9999 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
            v.day <= days_in_month(v.year, v.month) && v.hour >= 0 && v.hour <= 23 && v.minute >= 0 && v.minute <= 59 &&
            v.second >= 0 && v.second <= 59 && v.nanosecond < 1000000000u && v.offset_minutes > -24 * 60 &&
            v.offset_minutes < 24 * 60;
  if (!ok) return std::unexpected(std::string(kFormatDateFailed));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", v.year, v.month, v.day, v.hour, v.minute, v.second);
  std::string out = buf;
  if (v.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5 ns becomes ".000000005", and 500000000 is cut
    // to ".5". The value is not zero, so at least one digit remains.
    std::snprintf(buf, sizeof buf, "%09u", v.nanosecond);
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (v.offset_minutes == 0) {
    out += "Z";
  } else {
    // Splitting uses the absolute value, since -330 % 60 is -30 and would print a second minus
    // sign.
    int off = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", v.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
    out += buf;
  }
  return out;
}

std::int64_t rfc3339_unix_ms(const OffsetDateTime& v) {
  std::int64_t days = days_from_civil(v.year, static_cast<unsigned>(v.month), static_cast<unsigned>(v.day));
  // Local time minus the offset is UTC: 02:00 at +02:00 is 00:00Z.
  std::int64_t seconds = days * 86400 + v.hour * 3600 + v.minute * 60 + v.second - v.offset_minutes * 60;
  // Nanoseconds count forward from the second even before 1970, so truncating them rounds down:
  // half a millisecond before the epoch is -1000 + 999 = -1.
  return seconds * 1000 + v.nanosecond / 1000000;
}

}  // namespace vostrel::common
