/*
 * The tests run tables of byte strings through the UTF-8 functions. One table feeds the reader
 * that takes a single sequence at a time; the other feeds validation, decoding and replacement
 * with the same input. Replaced text then goes back through validation and decoding, which holds
 * the functions to one shared idea of where a bad sequence ends. Inputs are escaped before they
 * appear in a failure message, since many are not valid text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace vostrel::common {
namespace {

using namespace std::string_literals;

// Keeps printable ASCII and writes any other byte as \x and two hex digits, so the bytes 61 80
// come out as a\x80. A backslash in the input is not escaped, so the result is for reading, not
// for turning back into bytes.
std::string printable(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned because the shift below indexes kHex: a signed char of 0x80 or
  // more would give a negative index.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

TEST(Utf8, ReadsOneSequenceOrTheMaximalInvalidSubpart) {
  struct Case {
    // The case with the s suffix needs it to keep its NUL; as a plain literal it would arrive as
    // an empty string. Some literals are split before a letter such as A because a \x escape
    // swallows every hex digit that follows.
    std::string text;
    char32_t code_point;
    // Bytes consumed. Only empty input gives 0, and it also counts as invalid, so a loop stepping
    // by this length must test for the end of the text itself.
    std::size_t length;
    bool valid;
  } cases[] = {
      {"", kReplacementCharacter, 0, false},
      {"A!", U'A', 1, true},
      {"\0x"s, 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      // The edges of each sequence length.
      {"\xc2\x80", 0x80, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xe2\x80\xa6rest", 0x2026, 3, true},
      // Overlong forms, surrogates and code points past U+10FFFF end at the lead byte.
      {"\xc0\x80", kReplacementCharacter, 1, false},
      {"\xc1\xbf", kReplacementCharacter, 1, false},
      {"\xe0\x9f\xbf", kReplacementCharacter, 1, false},
      {"\xed\xa0\x80", kReplacementCharacter, 1, false},
      {"\xf0\x8f\xbf\xbf", kReplacementCharacter, 1, false},
      {"\xf4\x90\x80\x80", kReplacementCharacter, 1, false},
      {"\xf5\x80\x80\x80", kReplacementCharacter, 1, false},
      {"\xff", kReplacementCharacter, 1, false},
      {"\x80", kReplacementCharacter, 1, false},
      // A sequence cut short covers the bytes that fitted.
      {"\xe2\x82", kReplacementCharacter, 2, false},
      {"\xe2\x82"
       "A",
       kReplacementCharacter, 2, false},
      {"\xf0\x9f\x98", kReplacementCharacter, 3, false},
      {"\xf0\x9f\x98\xc3\xa9", kReplacementCharacter, 3, false},
      {"\xc3"
       "A",
       kReplacementCharacter, 1, false},
  };
  for (const auto& c : cases) {
    Utf8Sequence step = read_utf8_sequence(c.text);
    EXPECT_EQ(step.code_point, c.code_point) << printable(c.text);
    EXPECT_EQ(step.length, c.length) << printable(c.text);
    EXPECT_EQ(step.valid, c.valid) << printable(c.text);
  }
}

// The number of replacements follows from the reader's lengths: F4 90 80 80 fails at its lead byte
// and leaves three stray continuation bytes, so it gives four, while the cut sequence E2 80 is one
// unit and gives one.
TEST(Utf8, ValidationDecodingAndReplacementAgree) {
  struct Case {
    std::string text;
    bool valid;
    std::u32string code_points;
    std::string replaced;
  } cases[] = {
      {"", true, U"", ""},
      {"plain", true, U"plain", "plain"},
      {"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", true, U"\u00e9\u2026\U0001F600", "\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80"},
      {"\xc3", false, U"\uFFFD", "\xef\xbf\xbd"},
      {"a\x80", false, U"a\uFFFD", "a\xef\xbf\xbd"},
      {"\xc0\x80", false, U"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", false, U"\uFFFD\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x80", false, U"\uFFFD", "\xef\xbf\xbd"},
      {"\xe2\x80"
       "\xe2\x80\xa6",
       false, U"\uFFFD\u2026", "\xef\xbf\xbd\xe2\x80\xa6"},
      // The worked example of U+FFFD substitution: one replacement per maximal subpart.
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b\x80"
       "c\x80\xbf"
       "d",
       false, U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd"
       "d"},
      // A replacement character already in the text is kept as it is.
      {"\xef\xbf\xbd", true, U"\uFFFD", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << printable(c.text);
    EXPECT_EQ(decode_utf8(c.text), c.code_points) << printable(c.text);
    const std::string replaced = replace_invalid_utf8(c.text);
    EXPECT_EQ(replaced, c.replaced) << printable(c.text);
    EXPECT_TRUE(is_valid_utf8(replaced)) << printable(c.text);
    // Decoding turns each bad part into U+FFFD, and replacement writes that same character as EF
    // BF BD, so both routes must reach the same code points.
    EXPECT_EQ(decode_utf8(replaced), c.code_points) << printable(c.text);
  }
}

}  // namespace
}  // namespace vostrel::common
