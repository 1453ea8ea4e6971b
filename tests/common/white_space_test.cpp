/*
 * White space is tested at two levels: single code points, then UTF-8 text that is split, trimmed
 * or searched for content. Throughout the text tests, bytes that form no valid sequence count as
 * content, so damaged input stays in the result unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/white_space.hpp"

namespace vostrel::common {
namespace {

TEST(WhiteSpace, TheUnicodeListAndItsNeighbours) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Close to the list, or spaces by look only (zero width, byte order mark, the former Mongolian
  // vowel separator).
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x7F,   0x84,   0x86,    0x9F,
                             0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,  0x202E,
                             0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
  // The cast makes the message show the code point as a hex number, as a narrow stream does not
  // print char32_t as a character.
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : others) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// A run of separators never yields an empty piece, at the ends or in between. In the bad byte case
// E2 is not followed by a continuation byte, so it stands alone as content, and the reader picks
// up again at C2 85, which is U+0085 and splits.
TEST(WhiteSpace, SplitsUtf8TextIntoPieces) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"empty", "", {}},
      {"only white space", " \t\r\n\u3000", {}},
      {"ASCII runs", "  12\t\t34\n56 ", {"12", "34", "56"}},
      {"wide spaces",
       "1\u00a02\u16803\u20004\u200a5\u20286\u202f7\u205f8\u30009\u0085"
       "0",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}},
      {"zero width space is content", "a\u200bb c", {"a\u200bb", "c"}},
      {"other non-ASCII stays whole", "\u00e9t\u00e9 \U0001F600", {"\u00e9t\u00e9", "\U0001F600"}},
      {"a cut sequence stays in its piece", "a\xe2\x80 b", {"a\xe2\x80", "b"}},
      {"a bad byte before a wide space",
       "a\xe2\xc2\x85"
       "b",
       {"a\xe2", "b"}},
      {"a lone lead byte", "\xc2", {"\xc2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_at_white_space(c.text), c.pieces) << c.label;
}

// Empty text and text made of white space alone give the same answer, false. A single stray byte
// is enough for true.
TEST(WhiteSpace, ContentIsAnyCodePointOrByteThatIsNotWhiteSpace) {
  struct Case {
    std::string text;
    bool content;
  } cases[] = {
      {"", false},    {" ", false},        {"\t\n\u00a0\u2028\u3000", false},
      {"x", true},    {"  \u00a0x", true}, {"\u200b", true},
      {"\xff", true}, {" \xe2\x80", true}, {"\u2029.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_non_white_space(c.text), c.content) << c.text;
}

// Trimming works on whole sequences: the no-break and ideographic spaces take five bytes off the
// front of their case, and the two separators five off the back. A cut sequence at either end
// stops the trim, so the space next to it stays.
TEST(WhiteSpace, TrimTakesWhiteSpaceOffBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  key value \r", "key value"},
      {"\u00a0\u3000key\u2028\u0085", "key"},
      {"\u200bkey\u200b", "\u200bkey\u200b"},
      {"key \xe2\x80", "key \xe2\x80"},
      {"\xc2 key", "\xc2 key"},
      {"x\u00e9 ", "x\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vostrel::common
