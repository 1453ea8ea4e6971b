// RFC 3339 date-times with a UTC offset, as release manifests give their publication moment:
// read with calendar checks, written back in the same form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vostrel::common {

// One moment and the offset it was written with. The date and time fields are local to the
// offset; unix_ms and the writer derive from them.
struct OffsetDateTime {
  int year = 1970;  // 0 to 9999 when read
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;  // fractions beyond nine digits are cut
  int offset_minutes = 0;        // east of UTC; "Z" and "-00:00" read as 0

  bool operator==(const OffsetDateTime&) const = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; 'T' and 'Z' may be lower case.
// The error text says what is wrong. A leap second (":60") is refused: the instant it names
// cannot be kept as a count of milliseconds.
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

// Writes the fields back: the fraction with as few digits as keep it exact (none when zero),
// "Z" for a zero offset. Fails with "Failed to format date" when a field lies outside what
// RFC 3339 can express.
std::expected<std::string, std::string> format_rfc3339(const OffsetDateTime& value);

// Milliseconds since 1970-01-01T00:00:00Z, rounded towards the past.
std::int64_t rfc3339_unix_ms(const OffsetDateTime& value);

inline constexpr const char* kFormatDateFailed = "Failed to format date";

}  // namespace vostrel::common
