/*
 * Checks the whitespace rules, word counting and UTF-8 validation against literal byte strings,
 * including the lengths utf8_sequence reports for each kind.
 */
#include "common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace norvane {
namespace {

TEST(UnicodeText, TrimsAndCountsOnUnicodeWhitespace) {
  EXPECT_EQ(trim_unicode("\u3000\t hi there \u00A0\n"), "hi there");
  EXPECT_EQ(trim_unicode("\u2009"), "");
  EXPECT_EQ(trim_unicode_end("caf\xc3\xa9\u2028"), "caf\xc3\xa9");
  EXPECT_EQ(trim_unicode("\u200B"), "\u200B");  // zero width space is not White_Space
  // A word is a maximal run without whitespace, so no-break, em and ideographic spaces split words
  // while a zero width space does not.
  const std::pair<std::string, size_t> counts[] = {
      {"", 0},
      {"   ", 0},
      {"one", 1},
      {" one  two\tthree\n", 3},
      {"a\u00A0b\u2003c\u3000d", 4},
      {"a\u200Bb", 1},
  };
  for (const auto& [text, n] : counts) EXPECT_EQ(count_words(text), n) << text;
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x99\x82"));
  // A lone lead byte at the end is truncated rather than ill formed, and is_valid_utf8 rejects
  // that as well; the last case lies past U+10FFFF.
  for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(UnicodeText, Utf8SequenceKindAndLength) {
  struct Case {
    std::string text;
    Utf8Sequence::Kind kind;
    size_t length;
  };
  using K = Utf8Sequence;
  // Truncated lengths count the bytes present; ill-formed lengths count the bytes before the first
  // one that fails, so 1 when the lead or second byte is at fault.
  const Case cases[] = {
      {"a", K::valid, 1},
      {"\xc3\xa9", K::valid, 2},
      {"\xe2\x80\xa6", K::valid, 3},
      {"\xf0\x9f\x99\x82", K::valid, 4},
      {"\xff", K::ill_formed, 1},
      {"\x80", K::ill_formed, 1},
      {"\xc0\xaf", K::ill_formed, 1},      // overlong lead
      {"\xe0\x80\x80", K::ill_formed, 1},  // overlong second byte
      {"\xed\xa0\x80", K::ill_formed, 1},  // surrogate
      {"\xf4\x90\x80\x80", K::ill_formed, 1},
      {"\xe2\x80x", K::ill_formed, 2},  // the maximal prefix, then a character of its own
      {"\xe2\x80", K::truncated, 2},
      {"\xf0\x9f\x99", K::truncated, 3},
  };
  for (const auto& c : cases) {
    const auto seq = utf8_sequence(c.text, 0);
    EXPECT_EQ(seq.kind, c.kind) << c.text;
    EXPECT_EQ(seq.length, c.length) << c.text;
  }
}

// Whitespace inside the text stays; only the two ends are cut.
TEST(UnicodeText, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  tok  ", "tok"},
      {"\t\r\ntok\n", "tok"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xC2\xA0tok\xE3\x80\x80", "tok"},  // no-break space, ideographic space
      {"\xC3\xA9", "\xC3\xA9"},            // not white space
      {"tok\xE2\x80\x83", "tok"},          // em space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvane
