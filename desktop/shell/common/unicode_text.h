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

}  // namespace norvane
