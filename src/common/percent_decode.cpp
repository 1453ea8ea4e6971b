/*
 * Turns percent escapes into bytes in one left-to-right pass, without looking at its own output
 * again, so "%2541" becomes "%41".
 */
#include "common/percent_decode.hpp"

#include "common/hex.hpp"

namespace vostrel::common {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while a trailing
    // "%4" is copied unchanged.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vostrel::common
