/*
 * Checks the value of a single hex digit, first with chosen characters and then over all 256 byte
 * values.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "common/hex.hpp"

namespace vostrel::common {
namespace {

TEST(Hex, DigitValuesInEitherCaseAndNothingElse) {
  // The refused characters include the direct neighbours of the three digit ranges, such as '/'
  // and ':' around '0' to '9', where a wrong bound would show.
  struct Case {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10}, {'f', 15}, {'A', 10},    {'F', 15},    {'c', 12},
      {'D', 13}, {'/', -1},  {':', -1}, {'@', -1}, {'G', -1},    {'`', -1},    {'g', -1},
      {' ', -1}, {'\0', -1}, {'x', -1}, {'%', -1}, {'\x80', -1}, {'\xff', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << static_cast<int>(c.c);

  // Every other byte is refused as well.
  constexpr std::string_view kDigits = "0123456789abcdefABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(hex_digit_value(c) >= 0, kDigits.find(c) != std::string_view::npos) << b;
  }
}

}  // namespace
}  // namespace vostrel::common
