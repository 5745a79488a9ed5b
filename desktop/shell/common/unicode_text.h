#pragma once
// The few Unicode text rules the program needs, on UTF-8 text.

#include <cstddef>
#include <string_view>

namespace norvane {

// Unicode White_Space (tabs, line ends, blanks, NEL, no-break and typographic spaces).
bool is_unicode_whitespace(char32_t c);
// `text` without leading and trailing Unicode whitespace.
std::string_view trim_unicode(std::string_view text);
// `text` without trailing Unicode whitespace.
std::string_view trim_unicode_end(std::string_view text);
// Number of maximal runs of characters that are not Unicode whitespace.
std::size_t count_words(std::string_view text);
// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The UTF-8 sequence starting at `text[i]`: a well-formed character of `length` bytes; or an
// ill-formed one whose maximal ill-formed prefix (what one U+FFFD stands for) is `length` bytes;
// or, when the text ends inside a prefix that could still become well formed, `truncated` with
// the `length` bytes left.
struct Utf8Sequence {
  enum Kind { valid, ill_formed, truncated };
  Kind kind;
  std::size_t length;
};
Utf8Sequence utf8_sequence(std::string_view text, std::size_t i);

}  // namespace norvane
