/*
 * Tests segmentation under a clock that ticks on every reading. The parameterized suite feeds
 * message sequences for two roles through handle_message, with one buffer per role, and records
 * the clock span of each step. It then checks each emitted event's role, text and final flag, and
 * that its start lies in a given step's span or equals an earlier event's start. Further tests pin
 * the end-time rule, sentence-end detection, UtteranceBuffer::take, exact log lines and levels,
 * the absence of spoken words from the log file, the speech slots and the flush word bound.
 */
#include "speech/segmentation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/fake_app_handle.h"
#include "common/logging.h"
#include "common/temp_dir.h"
#include "speech/testing/log_capture.h"

namespace norvane {
namespace {

// Every reading advances by 1 ms, so "before", "after" and "same" are exact.
std::atomic<uint64_t> g_ticks{1000};
// fetch_add returns the value before the increment, so readings run 1000, 1001, … across all tests
// in the process and no two readings are equal.
uint64_t ticking_clock() {
  return g_ticks.fetch_add(1);
}

// Builds a service message with the type, both flags, and the transcript in the first alternative
// of channel.
std::string results(std::string_view transcript, bool is_final, bool speech_final) {
  nlohmann::json j = {
      {"type", "Results"},
      {"is_final", is_final},
      {"speech_final", speech_final},
      {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.9}}}}}}};
  return j.dump();
}

// For this type handle_message reads no transcript or flags; it only empties the buffer.
const std::string kUtteranceEnd = R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":5.28})";

struct Step {
  std::string role;
  std::string message;
};

// Where an event's start time must lie: inside the clock readings of step `at_step`, or equal to
// the start of event `same_as`.
struct Start {
  // -1 marks the unused field; at() and same_as() each set exactly one of the two.
  int at_step = -1;
  int same_as = -1;
};
Start at(int step) {
  return {step, -1};
}
Start same_as(int event) {
  return {-1, event};
}

struct Expected {
  std::string role;
  std::string text;
  bool is_final;
  Start start;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Expected> events;
};

class SegmentationTest : public ::testing::TestWithParam<Case> {
 protected:
  // The speech slots are process-wide, so both are zeroed before each case; zeroing "candidate"
  // clears the slot that every non-interviewer role shares.
  void SetUp() override {
    set_speech_clock(&ticking_clock);
    last_speech_ms("interviewer").store(0);
    last_speech_ms("candidate").store(0);
  }
  void TearDown() override { set_speech_clock(nullptr); }
};

TEST_P(SegmentationTest, EmitsTheExpectedTranscripts) {
  const auto& c = GetParam();
  FakeAppHandle app;
  app.window = false;  // one event per emission
  UtteranceBuffer interviewer, candidate;
  struct Span {
    uint64_t from, to;
  };
  std::vector<Span> spans;
  std::vector<size_t> events_after;
  for (const auto& s : c.steps) {
    // A step's span is [clock before, clock after), so any start read while handling that step
    // lies inside it; because the clock only advances, a start read in another step cannot.
    const uint64_t from = g_ticks.load();
    // Each step goes to its own role's buffer, so the two utterances never mix.
    handle_message(app, s.role, s.role == "interviewer" ? interviewer : candidate, s.message);
    spans.push_back({from, g_ticks.load()});
  }
  const auto events = app.events();
  // Asserted first so that indexing events below stays in range.
  ASSERT_EQ(events.size(), c.events.size()) << c.name;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& p = events[i].payload;
    const auto& e = c.events[i];
    SCOPED_TRACE(c.name + ", event " + std::to_string(i));
    EXPECT_EQ(events[i].name, "transcript");
    EXPECT_EQ(p["role"], e.role);
    EXPECT_EQ(p["text"], e.text);
    EXPECT_EQ(p["isFinal"], e.is_final);
    const auto start = p["startedAtMs"].get<uint64_t>();
    // same_as compares against the actual earlier event, which checks that the buffer kept its
    // start across emissions instead of reading the clock again.
    if (e.start.at_step >= 0) {
      EXPECT_GE(start, spans[e.start.at_step].from);
      EXPECT_LT(start, spans[e.start.at_step].to);
    } else {
      EXPECT_EQ(start, events[e.start.same_as].payload["startedAtMs"].get<uint64_t>());
    }
    // Every event, interim or final, must end no earlier than it started.
    EXPECT_GE(p["endedAtMs"].get<uint64_t>(), start);
  }
}

const std::string I = "interviewer";
const std::string C = "candidate";

INSTANTIATE_TEST_SUITE_P(
    Sequences, SegmentationTest,
    ::testing::Values(
        Case{"interim results grow with one start",
             {{I, results("how are", false, false)}, {I, results("how are you", false, false)}},
             {{I, "how are", false, at(0)}, {I, "how are you", false, same_as(0)}}},
        Case{"interviewer breaks at every sentence end",
             {{I, results("How are you?", true, false)},
              {I, results("Tell me about it.", true, false)}},
             {{I, "How are you?", false, at(0)},
              {I, "How are you?", true, same_as(0)},
              {I, "Tell me about it.", false, at(1)}}},
        Case{"speech_final ends the utterance",
             {{I, results("and then", true, false)}, {I, results("we left", true, true)}},
             {{I, "and then", false, at(0)}, {I, "and then we left", true, same_as(0)}}},
        Case{"candidate keeps going while the interviewer is silent",
             {{C, results("I worked there.", true, false)},
              {C, results("It was great.", true, false)}},
             {{C, "I worked there.", false, at(0)},
              {C, "I worked there. It was great.", false, same_as(0)}}},
        Case{"candidate breaks after the interviewer spoke",
             {{C, results("I worked there.", true, false)},
              {I, results("mm", false, false)},
              {C, results("Then I moved.", true, false)}},
             {{C, "I worked there.", false, at(0)},
              {I, "mm", false, at(1)},
              {C, "I worked there.", true, same_as(0)},
              {C, "Then I moved.", false, at(2)}}},
        Case{"interviewer speech before the candidate's last segment is no turn",
             {{I, results("so", false, false)},
              {C, results("I worked there.", true, false)},
              {C, results("Then I moved.", true, false)}},
             {{I, "so", false, at(0)},
              {C, "I worked there.", false, at(1)},
              {C, "I worked there. Then I moved.", false, same_as(1)}}},
        Case{"no break without a sentence end",
             {{C, results("I worked there", true, false)},
              {I, results("right", true, false)},
              {C, results("and then", true, false)}},
             {{C, "I worked there", false, at(0)},
              {I, "right", false, at(1)},
              {C, "I worked there and then", false, same_as(0)}}},
        Case{"empty final with speech_final emits the buffer",
             {{C, results("We shipped it.", true, false)}, {C, results("", true, true)}},
             {{C, "We shipped it.", false, at(0)}, {C, "We shipped it.", true, same_as(0)}}},
        Case{"empty final without speech_final re-emits the buffer as interim",
             {{C, results("We shipped", true, false)}, {C, results("  ", true, false)}},
             {{C, "We shipped", false, at(0)}, {C, "We shipped", false, same_as(0)}}},
        Case{"empty interim and empty final on an empty buffer do nothing",
             {{C, results("", false, false)},
              {C, results("", true, true)},
              {C, results("\t", true, false)}},
             {}},
        Case{"UtteranceEnd emits the buffer once",
             {{C, kUtteranceEnd},
              {C, results("yes", true, false)},
              {C, kUtteranceEnd},
              {C, kUtteranceEnd}},
             {{C, "yes", false, at(1)}, {C, "yes", true, same_as(0)}}},
        Case{"an interim-only start carries into the final segments",
             {{C, results("well", false, false)},
              {C, results("well I", true, false)},
              {C, results("did", true, true)}},
             {{C, "well", false, at(0)},
              {C, "well I", false, same_as(0)},
              {C, "well I did", true, same_as(0)}}},
        Case{"interim words follow the held segments",
             {{C, results("first part", true, false)}, {C, results(" second ", false, false)}},
             {{C, "first part", false, at(0)}, {C, "first part second", false, same_as(0)}}},
        Case{
            "messages of the wrong shape leave the buffer alone",
            {{C, results("kept", true, false)},
             {C, "not json"},
             {C, R"({"is_final":true,"speech_final":true})"},
             {C, R"({"type":null,"speech_final":true})"},
             {C, results("x", true, true) + "{}"},
             {C,
              R"({"type":"Results","is_final":"yes","channel":{"alternatives":[{"transcript":"x"}]}})"},
             {C, R"({"type":"Results","is_final":true,"speech_final":true,"channel":{}})"},
             {C,
              R"({"type":"Results","is_final":true,"speech_final":true,"channel":{"alternatives":[{}]}})"},
             {C,
              R"({"type":"Results","is_final":true,"speech_final":true,"channel":{"alternatives":[{"transcript":7}]}})"},
             {C, R"({"type":"UtteranceEnd","channel":{"alternatives":7}})"},
             {C, R"({"type":"SpeechStarted","channel":[0,1],"timestamp":0.3})"},
             {C, R"({"type":"Metadata","request_id":"r"})"},
             {C, results("", true, true)}},
            {{C, "kept", false, at(0)}, {C, "kept", true, same_as(0)}}},
        Case{"missing flags and alternatives count as false and empty",
             {{C, R"({"type":"Results","channel":{"alternatives":[{"transcript":"maybe"}]}})"},
              {C, R"({"type":"Results","is_final":true,"channel":{"alternatives":[]}})"},
              {C, R"({"type":"Results","is_final":true,"speech_final":null,"channel":null})"},
              {C, R"({"type":"Results","is_final":true,"speech_final":true})"}},
             {{C, "maybe", false, at(0)}}}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so every other
      // character of a case name becomes '_'.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The end of an utterance is when its latest new words were heard: a final that only confirms
// the latest guess comes after the service's end-of-speech wait and leaves the end where it was.
TEST(UtteranceEndTime, IsWhenTheLatestNewWordsCame) {
  struct EndCase {
    std::string name;
    std::vector<std::string> messages;  // of the candidate; the last event is the final
    size_t end_step;
  };
  // Traces: in "a repeated guess adds nothing" the second guess equals the first, so the end stays
  // at step 0, and the final's three words are not more than the guess's three. In "finals only"
  // the second final moves the end, because the cleared guess has zero words.
  const EndCase cases[] = {
      {"guesses, then a final confirming them",
       {results("how are", false, false), results("how are you", false, false),
        results("How are you?", true, true)},
       1},
      {"a final with more words than the guess",
       {results("how", false, false), results("How are you?", true, true)},
       1},
      {"a repeated guess adds nothing",
       {results("so we shipped", false, false), results("so we shipped", false, false),
        results("So we shipped.", true, true)},
       0},
      {"finals only",
       {results("I worked there", true, false), results("then moved", true, true)},
       1},
      {"UtteranceEnd ends at the words, not at its own time",
       {results("yes", false, false), results("Yes.", true, false), kUtteranceEnd},
       0},
      {"the next segment's guess moves the end",
       {results("first part", true, false), results("and more", false, false),
        results("and more", true, true)},
       1},
  };
  // Installed once for all cases; each case compares the end only against spans it recorded
  // itself.
  set_speech_clock(&ticking_clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppHandle app;
    app.window = false;
    UtteranceBuffer b;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& m : c.messages) {
      const uint64_t from = g_ticks.load();
      handle_message(app, "candidate", b, m);
      spans.emplace_back(from, g_ticks.load());
    }
    const auto events = app.events();
    // Every sequence ends with speech_final or an UtteranceEnd, so the last event must be the
    // final one.
    ASSERT_FALSE(events.empty());
    const auto& last = events.back().payload;
    ASSERT_EQ(last["isFinal"], true);
    const auto end = last["endedAtMs"].get<uint64_t>();
    EXPECT_GE(end, spans[c.end_step].first);
    // The end must fall within the clock readings of step end_step.
    EXPECT_LT(end, spans[c.end_step].second);
  }
  set_speech_clock(nullptr);
}

TEST(LooksSentenceComplete, EndsInFullStopQuestionOrExclamation) {
  // "He said \"yes.\"" ends in a quote and "Well…" in an ellipsis character, so neither counts.
  // The test expects the trailing no-break and ideographic spaces after "Done." to be trimmed, so
  // that one counts.
  const std::pair<std::string, bool> cases[] = {
      {"Yes.", true},
      {"Really?  \t", true},
      {"Stop!", true},
      {"Yes", false},
      {"", false},
      {"  ", false},
      {"He said \"yes.\"", false},
      {"Well\u2026", false},
      {"Done.\u00A0\u3000", true},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(looks_sentence_complete(text), expected) << text;
}

TEST(UtteranceBuffer, TakeEmptiesAndStartsAfresh) {
  set_speech_clock(&ticking_clock);
  UtteranceBuffer b;
  // An empty final is skipped entirely: it adds no segment and leaves last_final_ms at zero.
  b.push_final("");
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.last_final_ms(), 0u);
  b.push_final("one");
  b.push_final("two");
  EXPECT_EQ(b.interim_text(""), "one two");
  EXPECT_EQ(b.interim_text("three"), "one two three");
  const uint64_t start = b.started_at();
  // The start comes from the first push; the end comes from the second, which moves it because the
  // cleared guess has zero words.
  const uint64_t end = b.ended_at();
  EXPECT_GT(end, start);
  EXPECT_NE(b.last_final_ms(), 0u);
  const auto u = b.take();
  EXPECT_EQ(u.text, "one two");
  EXPECT_EQ(u.start_ms, start);
  EXPECT_EQ(u.end_ms, end);
  EXPECT_EQ(b.last_final_ms(), 0u);
  EXPECT_EQ(b.interim_text("x"), "x");
  // Taking an empty buffer still returns a start, read from the clock.
  const auto empty = b.take();
  EXPECT_EQ(empty.text, "");
  EXPECT_GT(empty.start_ms, start);  // now, since no start was held
  set_speech_clock(nullptr);
}

TEST(HandleMessage, LogsWithExactTextsAndLevels) {
  set_speech_clock(&ticking_clock);
  // Each pair is the messages sent, then the captured lines as "level|text". "results" in lower
  // case is not "Results", so it is only logged at debug. "Done" logs 1 word and 4 bytes. Messages
  // that fail to parse log nothing, and an UtteranceEnd on the empty buffer neither emits nor
  // logs.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{R"({"type":"Metadata","duration":7.0})"}, {"info|Deepgram[candidate] session ready"}},
      {{R"({"type":"SpeechStarted","channel":[0,1]})"},
       {"debug|Deepgram[candidate] message: SpeechStarted"}},
      {{R"({"type":"results"})"}, {"debug|Deepgram[candidate] message: results"}},
      {{results("one two", false, false)}, {"debug|Deepgram[candidate] interim: one two"}},
      {{results("Done", true, true)}, {"info|Deepgram[candidate] utterance: 1 words, 4 bytes"}},
      {{results("Done", true, false), kUtteranceEnd},
       {"info|Deepgram[candidate] utterance (UtteranceEnd): 1 words, 4 bytes"}},
      {{"{", R"({"type":7})", kUtteranceEnd}, {}},
  };
  for (const auto& [messages, expected] : cases) {
    testing::LogCapture logs;
    FakeAppHandle app;
    UtteranceBuffer b;
    for (const auto& m : messages) handle_message(app, "candidate", b, m);
    EXPECT_EQ(logs.lines(), expected) << messages.front();
  }
  {
    testing::LogCapture logs;
    FakeAppHandle app;
    UtteranceBuffer b;
    // "Right." ends a sentence and the interviewer always has the turn, so the next final "Next"
    // breaks it off: 1 word, 6 bytes.
    handle_message(app, "interviewer", b, results("Right.", true, false));
    handle_message(app, "interviewer", b, results("Next", true, false));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "info|Deepgram[interviewer] utterance (turn break): 1 words, 6 bytes"});
  }
  set_speech_clock(nullptr);
}

// Every path that ends an utterance, written through the program's own log file: the words
// never reach it, their count does.
TEST(HandleMessage, WhatWasSaidNeverReachesTheLogFile) {
  set_speech_clock(&ticking_clock);
  TempDir dir;
  const auto file = dir.path / "logs" / "Norvane.log";
  const auto previous = spdlog::default_logger();
  // Logging goes to a file in a temporary directory; the earlier default logger is kept so it can
  // be put back.
  ASSERT_TRUE(install_logging(file));
  FakeAppHandle app;
  // A marker word used nowhere else, so any occurrence in the file must come from a transcript.
  const std::string secret = "Quixotrel";
  {
    UtteranceBuffer b;
    // Candidate path: a speech_final, then an UtteranceEnd, then an interim. "Quixotrel said" is 9
    // + 1 + 4 = 14 bytes.
    handle_message(app, "candidate", b, results(secret + " said", true, true));
    handle_message(app, "candidate", b, results(secret + " again", true, false));
    handle_message(app, "candidate", b, kUtteranceEnd);
    handle_message(app, "candidate", b, results(secret + " interim", false, false));
  }
  {
    UtteranceBuffer b;
    // Interviewer path: a turn break at the sentence end, then flush_on_close for the remaining
    // segment.
    handle_message(app, "interviewer", b, results("Tell me about " + secret + ".", true, false));
    handle_message(app, "interviewer", b, results(secret + " next", true, false));
    flush_on_close(app, "interviewer", b);
  }
  // Put back before the file is read, so later tests log as before.
  spdlog::set_default_logger(previous);
  set_speech_clock(nullptr);

  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const char* line : {"utterance: 2 words, 14 bytes", "utterance (UtteranceEnd): 2 words",
                           "utterance (turn break): 4 words", "flush on close: 2 words"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
  // The panel still gets every word.
  size_t with_secret = 0;
  // The emitted events must still carry the marker: at least the two candidate finals and the two
  // interviewer finals.
  for (const auto& e : app.events())
    if (e.payload.dump().find(secret) != std::string::npos) ++with_secret;
  EXPECT_GE(with_secret, 4u);
}

TEST(NoteSpeech, WritesOnlyTheRolesOwnSlot) {
  set_speech_clock(&ticking_clock);
  last_speech_ms("interviewer").store(0);
  last_speech_ms("candidate").store(0);
  // The match is case-sensitive, so "Interviewer" writes the shared slot of the other side.
  note_speech("Interviewer");  // not exactly "interviewer": the other side
  EXPECT_EQ(last_speech_ms("interviewer").load(), 0u);
  EXPECT_NE(last_speech_ms("candidate").load(), 0u);
  // Any non-interviewer role maps to the very same slot object.
  EXPECT_EQ(&last_speech_ms("system"), &last_speech_ms("candidate"));
  EXPECT_EQ(&other_last_speech_ms("candidate"), &last_speech_ms("interviewer"));
  note_speech("interviewer");
  // The interviewer's note takes a later tick than the candidate's.
  EXPECT_GT(last_speech_ms("interviewer").load(), last_speech_ms("candidate").load());
  set_speech_clock(nullptr);
}

std::string words(size_t n) {
  std::string out;
  // Builds n words "w". Every third separator is an em space instead of a blank, so the word count
  // must treat it as a separator.
  for (size_t i = 0; i < n; ++i) out += (i ? (i % 3 ? " " : "\u2003") : "") + std::string("w");
  return out;
}

TEST(FlushOnClose, EmitsUpToFortyWords) {
  // Tuples of words pushed, events expected and the single log line. 40 equals kMaxFlushWords and
  // is emitted; 41 is dropped with a warning; 0 flushes an empty buffer, which logs and emits
  // nothing. The byte count is taken from words(40).size() because of the em spaces.
  const std::tuple<size_t, size_t, std::string> cases[] = {
      {0, 0, ""},
      {1, 1, "info|Deepgram[candidate] flush on close: 1 words, 1 bytes"},
      {40, 1,
       "info|Deepgram[candidate] flush on close: 40 words, " + std::to_string(words(40).size()) +
           " bytes"},
      {41, 0, "warning|Deepgram[candidate] dropping oversized flush on close (41 words)"},
  };
  for (const auto& [n, emitted, log] : cases) {
    testing::LogCapture logs;
    FakeAppHandle app;
    app.window = false;
    UtteranceBuffer b;
    if (n) b.push_final(words(n));
    flush_on_close(app, "candidate", b);
    // The buffer is emptied whether or not the flush is emitted.
    EXPECT_TRUE(b.empty());
    ASSERT_EQ(app.events().size(), emitted) << n;
    if (emitted) {
      EXPECT_EQ(app.events()[0].payload["text"], words(n));
      EXPECT_EQ(app.events()[0].payload["isFinal"], true);
    }
    EXPECT_EQ(logs.lines(),
              log.empty() ? std::vector<std::string>{} : std::vector<std::string>{log});
  }
}

}  // namespace
}  // namespace norvane
