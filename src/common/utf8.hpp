// UTF-8 as the program reads it: only well-formed sequences count (no overlong forms, no
// surrogates, nothing past U+10FFFF), and where bad bytes must be read anyway each maximal invalid
// subpart stands for one U+FFFD, the way browsers and URL readers decode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vostrel::common {

// One step through UTF-8 text: a well-formed sequence and its code point, or (valid false) the
// maximal invalid subpart, the bytes one U+FFFD replaces (at least one).
struct Utf8Sequence {
  char32_t code_point = 0;  // U+FFFD when not valid
  std::size_t length = 0;
  bool valid = false;
};

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

// Reads the sequence at the start of the text; an empty text reads as length 0, not valid.
Utf8Sequence read_utf8_sequence(std::string_view text);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The code points of the text, U+FFFD for each maximal invalid subpart.
std::u32string decode_utf8(std::string_view text);

// The text with each maximal invalid subpart replaced by U+FFFD; the result is valid UTF-8.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace vostrel::common
