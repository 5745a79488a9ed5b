/*
 * Walks UTF-8 byte strings one character at a time. decode_at and previous_start are lenient: a
 * byte that does not begin a complete character becomes one U+FFFD of its own, so stray bytes
 * count as word characters and are never trimmed. utf8_sequence is strict and serves
 * is_valid_utf8.
 */
#include "common/unicode_text.h"

#include <cstdint>

namespace norvane {
namespace {

// Decodes the character starting at `i`; a malformed byte counts as one character of its own,
// which is never whitespace.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  // Sequence length from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3,
  // 11110xxx 4; a continuation byte or any other lead gives 0.
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  // Also taken when the sequence would run past the end of the text.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

// Start of the character that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  // At most three continuation bytes are stepped over, the most a four-byte character has.
  while (i > 0 && steps < 3 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  std::size_t len = 0;
  decode_at(s, i, len);
  // When the decoded character does not end exactly at end, the last byte stands alone: for "a"
  // then a stray continuation byte, i steps back to the "a", which ends one byte early, so end - 1
  // is returned.
  return i + len == end ? i : end - 1;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_start(text, end);
    std::size_t len = 0;
    if (!is_unicode_whitespace(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_whitespace(decode_at(text, i, len))) break;
    i += len;
  }
  // The front is trimmed first, so the back trim works on the shorter rest; an all-whitespace text
  // is already empty here.
  return trim_unicode_end(text.substr(i));
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const bool space = is_unicode_whitespace(decode_at(text, i, len));
    if (!space && !in_word) ++words;
    in_word = !space;
    i += len;
  }
  return words;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = utf8_sequence(text, i);
    if (seq.kind != Utf8Sequence::valid) return false;
    i += seq.length;
  }
  return true;
}

Utf8Sequence utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {Utf8Sequence::valid, 1};
  std::size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte: no overlong form, surrogate or
                                 // code point past U+10FFFF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Sequence::ill_formed, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // The text ends before byte k: truncated, with the k bytes present, for example 2 for a
    // three-byte lead and one continuation.
    if (i + k >= s.size()) return {Utf8Sequence::truncated, k};
    const auto b = static_cast<uint8_t>(s[i + k]);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The length k counts the bytes before the one that does not fit, which starts the next
    // sequence.
    if (!fits) return {Utf8Sequence::ill_formed, k};
  }
  return {Utf8Sequence::valid, len};
}

}  // namespace norvane
