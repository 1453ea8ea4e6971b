/*
 * Splits, tests and trims UTF-8 text by stepping through it with the shared sequence reader, so
 * multi-byte spaces are matched as whole code points. Invalid bytes count as content: they end a
 * trim and are copied unchanged into a piece.
 */
#include "common/white_space.hpp"

#include "common/utf8.hpp"

namespace vostrel::common {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  while (!text.empty()) {
    const Utf8Sequence step = read_utf8_sequence(text);
    if (step.valid && is_unicode_white_space(step.code_point)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next piece.
      current.clear();
    } else {
      current.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

bool has_non_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence step = read_utf8_sequence(text);
    if (!step.valid || !is_unicode_white_space(step.code_point)) return true;
    text.remove_prefix(step.length);
  }
  return false;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence step = read_utf8_sequence(text);
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  // From the end: the last complete white-space sequence, if any, goes; a lone continuation byte
  // or an invalid tail stays.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Sequence step = read_utf8_sequence(text.substr(start));
    // The length must reach the end exactly. For a space followed by a stray 0x80, the walk back
    // lands on the space, which reads as length 1 where 2 bytes remain, so both stay.
    if (!step.valid || step.length != text.size() - start || !is_unicode_white_space(step.code_point)) break;
    text.remove_suffix(step.length);
  }
  return text;
}

}  // namespace vostrel::common
