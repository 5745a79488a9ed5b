/*
 * Table-driven tests of pure text helpers used on transcripts. They cover merging a new piece into
 * the previous turn, stripping control characters, checking whether a text covers a segment's
 * words, classifying candidate speech as a question for the interviewer or an unfinished answer,
 * and splitting text into stream tokens. Each table row carries its own expected result, and a
 * failure prints the row's name or input.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace norvane::server {
namespace {

TEST(ExtendTurn, MergesOnlySameSpeakerPiecesThatFollowClosely) {
  // Last piece: candidate, started at 10 000, arrived at 12 000.
  const LastTurn last{"candidate", "I built a queue", 10000, 12000};
  // Reading the rows: the window is counted from the last piece's arrival, 12 000, so a start of
  // 12 000 + window merges and one more millisecond does not. A start equal to the last piece's
  // start is a revision, where the longer text wins, while anything earlier than 10 000 is
  // rejected.
  struct Case {
    const char* name;
    const char* role;
    const char* text;
    std::int64_t start;
    std::optional<std::string> merged;
  } cases[] = {
      {"the speaker goes on", "candidate", "in Go for payments.", 12500,
       "I built a queue in Go for payments."},
      {"a fuller version replaces", "candidate", "I built a queue service.", 10000,
       "I built a queue service."},
      {"a shorter copy keeps the longer", "candidate", "I built", 10000, "I built a queue"},
      {"punctuation and case do not matter", "candidate", "i BUILT a queue, in Rust", 11000,
       "i BUILT a queue, in Rust"},
      {"a word that merely starts the same is new text", "candidate", "I built a queueing system",
       11000, "I built a queue I built a queueing system"},
      {"last moment of the window", "candidate", "and more", 12000 + kTurnMergeWindowMs,
       "I built a queue and more"},
      {"past the window", "candidate", "and more", 12001 + kTurnMergeWindowMs, std::nullopt},
      {"the other speaker", "interviewer", "in Go for payments.", 12500, std::nullopt},
      {"started before the last piece", "candidate", "in Go for payments.", 9999, std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(extend_turn(last, c.role, c.text, c.start), c.merged) << c.name;
  }
}

TEST(ExtendTurn, StopsGrowingAtTheTurnBound) {
  // Used only by the revision check at the end, which needs a long text.
  const std::string half(kMaxTurnBytes / 2, 'a');
  struct Case {
    const char* name;
    std::size_t last_bytes, piece_bytes;
    bool merges;
  } cases[] = {
      {"both fit", kMaxTurnBytes / 2, kMaxTurnBytes / 2 - 1, true},
      {"one byte over", kMaxTurnBytes / 2, kMaxTurnBytes / 2, false},
      {"the last turn full", kMaxTurnBytes, 1, false},
  };
  for (const auto& c : cases) {
    const LastTurn last{"candidate", std::string(c.last_bytes, 'a'), 10000, 12000};
    const auto merged = extend_turn(last, "candidate", std::string(c.piece_bytes, 'b'), 12500);
    EXPECT_EQ(merged.has_value(), c.merges) << c.name;
    if (merged) {
      EXPECT_LE(merged->size(), kMaxTurnBytes) << c.name;
    }
  }
  // A fuller version of the same words still replaces, whatever its size.
  const LastTurn last{"candidate", "I built", 10000, 12000};
  // The start equals the last turn's start, so this is a revision that replaces the text rather
  // than an append.
  EXPECT_EQ(extend_turn(last, "candidate", "I built " + half, 10000), "I built " + half);
}

TEST(DropControls, KeepsTabNewlineAndEveryPrintableCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {std::string("nul\0bell\x07"
                   "esc\x1b[2Jcr\rdel\x7f",
                   23),
       "nulbellesc[2Jcrdel"},
      {"csi\xc2\x9b"
       "1m nel\xc2\x85",
       "csi1m nel"},
      {"\xc2\xa0nbsp é ü 日本", "\xc2\xa0nbsp é ü 日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_controls(c.in), c.out) << c.in;
}

TEST(CoversSegment, NeedsMostOfTheSegmentsWords) {
  const std::string segment =
      "Hi Maya, thanks for making the time today. I lead the platform team at Northwind Labs.";
  EXPECT_TRUE(covers_segment(segment, segment));
  // Still covered despite lower case, missing punctuation, a dropped "the" and one word split in
  // two, so the match tolerates small differences.
  EXPECT_TRUE(covers_segment(
      "hi maya thanks for making time today i lead the platform team at north wind labs", segment));
  // Only the opening sentence is not enough.
  EXPECT_FALSE(covers_segment("Hi Maya, thanks for making the time today.", segment));
  EXPECT_FALSE(covers_segment("Let us talk about rate limiters.", segment));
  // When the segment has no word worth matching, the result is false rather than a trivial match.
  EXPECT_FALSE(covers_segment("anything at all", "a an"));  // no word worth matching
}

TEST(CandidateWords, QuestionsToTheInterviewerAndUnfinishedAnswers) {
  struct Case {
    const char* text;
    bool asks;
    bool unfinished;
  } cases[] = {
      {"I used Go there. What stack does your team use?", true, false},
      {"what does your team work on", true, false},  // unpunctuated transcript
      {"Can you tell me about the role?", true, false},
      {"What are the benefits like?", true, false},
      {"Is the job remote?", true, false},
      {"what are the next steps", true, false},
      {"What did I do next? I rolled it back.", false, false},
      {"Why did it fail? Mostly because of retries.", false, false},
      {"How did I do it? I measured first.", false, false},
      {"I wonder what you think.", false, false},
      {"So the queue was sharded and", false, true},
      {"We measured it, then,", false, true},
      {"It was, um...", false, true},
      {"It took about three weeks.", false, false},
      {"I liked that.", false, false},
      {"", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(asks_interviewer(c.text), c.asks) << c.text;
    EXPECT_EQ(sounds_unfinished(c.text), c.unfinished) << c.text;
  }
}

TEST(StreamTokens, ReassembleToTheText) {
  // The tokens must join back to the exact input, including the double space and the leading and
  // trailing spaces, so whitespace is carried inside the tokens.
  for (std::string text : {"What was the hardest  part?", "one", "", " leading and trailing "}) {
    std::string joined;
    for (auto& t : stream_tokens(text)) joined += t;
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(stream_tokens("a b").size(), 2u);
}

}  // namespace
}  // namespace norvane::server
