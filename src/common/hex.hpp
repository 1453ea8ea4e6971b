// Hexadecimal digits as they appear in digests, key ids and percent escapes.
#pragma once

namespace vostrel::common {

// The value of one hex digit (either case), or -1 when the character is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vostrel::common
