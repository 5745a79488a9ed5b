// Word error rate: the kinds of error, and one normalisation for reference and hypothesis.
#include <gtest/gtest.h>

#include "wer.h"

namespace norvane::stt::bench {
namespace {

// Each case fixes how one reference/hypothesis pair splits into substitutions, deletions and
// insertions, and how many reference words the rate is taken over.
TEST(WordErrorRate, CountsEachKindOfError) {
  struct Case {
    const char* ref;
    const char* hyp;
    std::size_t sub, del, ins, words;
  };
  const Case cases[] = {
      {"go forward ten meters", "go forward ten meters", 0, 0, 0, 4},
      {"a b c", "a x c", 1, 0, 0, 3},
      {"a b c d", "a c d", 0, 1, 0, 4},
      {"a b", "a b c", 0, 0, 1, 2},
      // One cheapest path: "the" dropped, "on" heard as "in", a second "the" added.
      {"the cat sat on the mat", "cat sat in the the mat", 1, 1, 1, 6},
      {"a b", "", 0, 2, 0, 2},
      {"", "x y", 0, 0, 2, 0},
      {"", "", 0, 0, 0, 0},
      // A substitution rather than a deletion plus an insertion.
      {"great let's start", "great flood start", 1, 0, 0, 3},
  };
  for (const auto& c : cases) {
    const auto e = word_errors(c.ref, c.hyp);
    EXPECT_EQ(e.substitutions, c.sub) << c.ref << " | " << c.hyp;
    EXPECT_EQ(e.deletions, c.del) << c.ref << " | " << c.hyp;
    EXPECT_EQ(e.insertions, c.ins) << c.ref << " | " << c.hyp;
    EXPECT_EQ(e.reference_words, c.words) << c.ref;
  }
  // Three errors over six reference words give 0.5. With an empty reference, one inserted word is
  // rated 1.0 and no words at all 0.0, rather than a division by zero.
  EXPECT_DOUBLE_EQ(word_errors("the cat sat on the mat", "cat sat in the the mat").rate(), 0.5);
  EXPECT_DOUBLE_EQ(word_errors("", "x").rate(), 1.0);
  EXPECT_DOUBLE_EQ(word_errors("", "").rate(), 0.0);
}

// Both sides are lower-cased and lose their punctuation, but apostrophes inside a word stay.
// Numbers become words: grouped ones as number words, a long run of digits digit by digit. A few
// abbreviations are spelled out.
TEST(WordErrorRate, NormalisesBothSidesTheSameWay) {
  struct Case {
    const char* text;
    const char* words;  // normalised, joined by spaces
  };
  const Case cases[] = {
      {"Hi Maya, thanks for making the time today.", "hi maya thanks for making the time today"},
      {"What changed afterwards?", "what changed afterwards"},
      {"go forward 10 meters", "go forward ten meters"},
      {"about forty-five minutes", "about forty five minutes"},
      {"45 minutes", "forty five minutes"},
      {"1,500 users", "one thousand five hundred users"},
      {"2026", "two thousand twenty six"},
      {"100 and 7", "one hundred and seven"},
      {"0", "zero"},
      {"10% faster", "ten percent faster"},
      {"a 2x win", "a two x win"},
      {"call 5551234567", "call five five five one two three four five six seven"},
      {"Let's see what 'they' said, Mr. Dashwood.", "let's see what they said mister dashwood"},
      {"OK, colleague's review", "okay colleague's review"},
      {"  --  ", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Joins the words with single spaces so each case compares one string; input that is only
    // punctuation gives no words and so an empty string.
    for (const auto& w : normalized_words(c.text)) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(joined, c.words) << c.text;
  }
  // Digits on one side and words on the other count as no errors, because word_errors normalises
  // reference and hypothesis alike.
  EXPECT_EQ(word_errors("We have 45 minutes.", "we have forty five minutes").errors(), 0u);
  EXPECT_EQ(word_errors("ten of clubs", "10 of clubs").errors(), 0u);
}

}  // namespace
}  // namespace norvane::stt::bench
