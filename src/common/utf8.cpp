/*
 * Decodes UTF-8 one sequence at a time. The reader judges the front of the text and reports how
 * many bytes it spans, and the other functions loop on it, dropping that many bytes each round.
 * The loops end because non-empty text yields a length of at least one, valid or not.
 */
#include "common/utf8.hpp"

namespace vostrel::common {

Utf8Sequence read_utf8_sequence(std::string_view text) {
  if (text.empty()) return {kReplacementCharacter, 0, false};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t value = 0;
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // The lead keeps its low four bits and each later byte adds six: E2 82 AC goes 0x02, 0x82,
    // 0x20AC.
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t length = 1;
  while (length <= need) {
    if (length >= text.size()) return {kReplacementCharacter, length, false};
    const auto next = static_cast<unsigned char>(text[length]);
    // The offending byte is left out of the length, so the next read takes it as a lead: E2 82 41
    // gives one U+FFFD, then "A".
    if (next < lower || next > upper) return {kReplacementCharacter, length, false};
    value = (value << 6) | (next & 0x3F);
    lower = 0x80;
    upper = 0xBF;
    ++length;
  }
  return {value, length, true};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence step = read_utf8_sequence(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence step = read_utf8_sequence(text);
    out.push_back(step.code_point);
    text.remove_prefix(step.length);
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  // A starting size, not a bound: one bad byte grows to three.
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence step = read_utf8_sequence(text);
    if (step.valid) {
      out.append(text.substr(0, step.length));
    } else {
      out += kReplacementCharacterUtf8;
    }
    text.remove_prefix(step.length);
  }
  return out;
}

}  // namespace vostrel::common
