/*
 * Tests transcript export: the call's title, start time and length; cue timing; time formatting;
 * each format's escaping and removal of control characters; file names and content types; and the
 * JSON shape. turn() and record() build calls from offsets in seconds relative to kStart, and
 * record() derives first_spoken_ms and last_spoken_ms the way the exports expect. export_call is
 * checked for every format on the same record, so a change to one format's escaping is caught by
 * its own expected body.
 */
#include "transcript.h"

#include <gtest/gtest.h>

#include <regex>

namespace norvane::server {
namespace {

using nlohmann::json;

constexpr std::int64_t kStart = 1'800'000'000'000;  // 2027-01-15 08:00:00 UTC

// A negative last_piece_s, the default, means the turn's last piece arrived when the turn started.
CallTurn turn(std::int64_t seq, const char* role, const std::string& text, std::int64_t at_s,
              std::int64_t last_piece_s = -1) {
  std::int64_t at = kStart + at_s * 1000;
  return {{"turn_" + std::to_string(seq), seq, role, text, at},
          last_piece_s < 0 ? at : kStart + last_piece_s * 1000,
          std::nullopt,
          {}};
}

// The call always ends 600 s after it was created; spoken times are derived from the turns in any
// order.
CallRecord record(std::vector<CallTurn> turns) {
  CallRecord c;
  c.summary.id = "live_1";
  c.summary.created_at_ms = kStart;
  c.summary.ended_at_ms = kStart + 600'000;
  c.summary.candidate_name = "Grace Hopper";
  c.summary.company_name = "Acme";
  c.summary.turn_count = static_cast<std::int64_t>(turns.size());
  for (auto& t : turns) {
    // first_spoken_ms is the earliest turn start, and last_spoken_ms is the latest last-piece
    // time.
    if (!c.summary.first_spoken_ms || t.turn.spoken_at_ms < *c.summary.first_spoken_ms) {
      c.summary.first_spoken_ms = t.turn.spoken_at_ms;
    }
    c.summary.last_spoken_ms = std::max(c.summary.last_spoken_ms.value_or(0), t.last_spoken_at_ms);
  }
  c.turns = std::move(turns);
  return c;
}

TEST(Transcript, TitleStartAndLength) {
  CallRecord c = record({turn(1, "interviewer", "Hello", 5)});
  EXPECT_EQ(call_title(c.summary), "Grace Hopper · Acme");
  c.summary.title = "Final round";
  EXPECT_EQ(call_title(c.summary), "Final round");
  // A summary with no title and no names falls back to a fixed title.
  EXPECT_EQ(call_title(CallSummary{}), "Free call");
  // 600 000 is ended_at_ms minus created_at_ms.
  EXPECT_EQ(call_length_ms(c.summary), 600'000);

  // The speaking side's clock a little behind the server's: the call starts at the first turn.
  CallRecord early = record({turn(1, "interviewer", "Hi", -3)});
  // A turn 3 s before creation moves the start back 3000 ms, so that line sits at offset 0 and the
  // length becomes 600 000 + 3000.
  EXPECT_EQ(call_start_ms(early.summary), kStart - 3000);
  EXPECT_EQ(timed_lines(early)[0].start_ms, 0);
  EXPECT_EQ(call_length_ms(early.summary), 603'000);
}

TEST(Transcript, CueTimesEndAtTheNextTurnOrAfterTheWords) {
  CallRecord c = record({
      turn(2, "candidate", "It started with a bad deploy on Friday night", 4, 6),
      turn(1, "interviewer", "Tell me about the outage", 1),
      turn(3, "interviewer", "Why", 60),
      turn(4, "candidate", "Same start", 60),
  });
  // Lines come out sorted by start time, whatever order the turns were given in.
  auto lines = timed_lines(c);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].seq, 1) << "by start time";
  EXPECT_EQ(lines[0].start_ms, 1000);
  // By these values a cue lasts 400 ms per word from the turn's last piece: five words take 2000
  // ms and nine take 3600 ms, while one word gets 1000 ms. Turn 3 keeps its full second even
  // though turn 4 starts at the same moment.
  EXPECT_EQ(lines[0].end_ms, 3000) << "five words, 2 s";
  EXPECT_EQ(lines[1].start_ms, 4000);
  EXPECT_EQ(lines[1].end_ms, 4000 + 2000 + 3600) << "its last piece, then nine words";
  EXPECT_EQ(lines[2].end_ms, 61000) << "one word: 1 s; a turn starting together is no end";
  for (auto& l : lines) EXPECT_GT(l.end_ms, l.start_ms);

  // 3 723 004 ms is 1 h 2 min 3 s 4 ms; the second argument is the separator before the
  // milliseconds, and negative times clamp to zero.
  EXPECT_EQ(cue_time(3'723'004, '.'), "01:02:03.004");
  EXPECT_EQ(cue_time(59'999, ','), "00:00:59,999");
  EXPECT_EQ(cue_time(-5, ','), "00:00:00,000");
  // Hours appear only when non-zero, and minutes are not padded.
  EXPECT_EQ(clock_time(62'000), "1:02");
  EXPECT_EQ(clock_time(3'723'000), "1:02:03");
}

TEST(Transcript, EscapesKeepEveryFormatsStructure) {
  // Both escapes also turn line breaks, including runs of blank lines and CRLF, into one space, so
  // a turn can never break the format's line structure.
  EXPECT_EQ(vtt_text("a --> b <i>&amp;\n\nnew cue"), "a --&gt; b &lt;i&gt;&amp;amp; new cue");
  EXPECT_EQ(markdown_text("*bold* _x_ [link](y) <b> # h\r\nnext"),
            "\\*bold\\* \\_x\\_ \\[link\\](y) \\<b\\> \\# h next");
  EXPECT_EQ(one_line("a\n\n\nb\r\nc"), "a b c");

  // The first turn holds text shaped like an SRT cue number and timing, which must end up
  // flattened onto its cue's single text line.
  CallRecord c = record({turn(1, "interviewer", "Q <one>\n\n2\n00:00:01,000 --> 00:00:02,000", 1),
                         turn(2, "candidate", "A & B", 3)});
  std::string vtt = export_call(c, ExportFormat::kVtt).body;
  // The interviewer is shown as "You" and the candidate as "Them". VTT escapes markup characters,
  // while SRT below leaves < and & raw.
  EXPECT_EQ(vtt,
            "WEBVTT\n\n"
            "1\n00:00:01.000 --> 00:00:03.000\n"
            "<v You>Q &lt;one&gt; 2 00:00:01,000 --&gt; 00:00:02,000\n\n"
            "2\n00:00:03.000 --> 00:00:04.000\n<v Them>A &amp; B\n");

  std::string srt = export_call(c, ExportFormat::kSrt).body;
  EXPECT_EQ(srt,
            "1\n00:00:01,000 --> 00:00:03,000\n"
            "You: Q <one> 2 00:00:01,000 --> 00:00:02,000\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\nThem: A & B\n");
  // Every cue is exactly three lines: no text line can start a cue of its own.
  EXPECT_EQ(std::count(srt.begin(), srt.end(), '\n'), 7);

  std::string text = export_call(c, ExportFormat::kText).body;
  EXPECT_NE(text.find("[0:01] You: Q <one> 2 00:00:01,000"), std::string::npos) << text;
  EXPECT_NE(text.find("[0:03] Them: A & B\n"), std::string::npos) << text;

  std::string md = export_call(c, ExportFormat::kMarkdown).body;
  // rfind with position 0 is a prefix check: the heading and date line must open the document.
  EXPECT_EQ(md.rfind("# Grace Hopper · Acme\n\n- Date: 2027-01-15 08:00 UTC\n", 0), 0u) << md;
  EXPECT_NE(md.find("**Them** (0:03): A \\& B\n"), std::string::npos) << md;
}

TEST(Transcript, EveryTextFormatDropsControlCharacters) {
  // A terminal escape, NUL, bell, DEL and a C1 control (CSI, U+009B) in a turn and the title.
  const std::string hostile = std::string("red\x1b[31m tab\there nul") + '\0' +
                              "end\x07\x7f c1:\xc2\x9b"
                              "2J é";
  CallRecord c = record({turn(1, "candidate", hostile, 1)});
  // The title carries a terminal title-setting escape ended by a bell.
  c.summary.title = "Call\x1b]0;owned\x07";
  for (auto f :
       {ExportFormat::kText, ExportFormat::kMarkdown, ExportFormat::kVtt, ExportFormat::kSrt}) {
    const std::string body = export_call(c, f).body;
    SCOPED_TRACE(export_call(c, f).filename);
    for (char ch : body) {
      const auto u = static_cast<unsigned char>(ch);
      // Below 0x20 only newline and tab may appear, and DEL is checked separately.
      EXPECT_TRUE(u >= 0x20 || ch == '\n' || ch == '\t') << "control " << int(u);
      EXPECT_NE(u, 0x7f);
    }
    // A C1 control in UTF-8 is two bytes, each at least 0x80, so the byte loop above cannot catch
    // it and a substring search is needed.
    EXPECT_EQ(body.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(body.find("tab\there"), std::string::npos) << "a tab stays";
    EXPECT_NE(body.find("é"), std::string::npos) << "other UTF-8 stays";
  }
}

TEST(Transcript, ExportNamesTypesAndJson) {
  CallRecord c = record({turn(1, "interviewer", "Hello", 1), turn(2, "candidate", "Hi", 2)});
  c.summary.title = "Grace / Acme: final round!";
  struct Case {
    const char* name;
    const char* type;
    const char* ext;
  };
  for (auto [name, type, ext] : {Case{"markdown", "text/markdown; charset=utf-8", "md"},
                                 Case{"text", "text/plain; charset=utf-8", "txt"},
                                 Case{"vtt", "text/vtt; charset=utf-8", "vtt"},
                                 Case{"srt", "application/x-subrip; charset=utf-8", "srt"},
                                 Case{"json", "application/json", "json"}}) {
    auto f = export_format(name);
    ASSERT_TRUE(f) << name;
    ExportedFile file = export_call(c, *f);
    EXPECT_EQ(file.content_type, type);
    // The title is lowered, each run of other characters becomes one hyphen with none left at the
    // ends, and the call's start date and the extension are appended.
    EXPECT_EQ(file.filename, std::string("grace-acme-final-round-2027-01-15.") + ext);
  }
  // Names must match exactly in lower case; a different case, trailing characters or a path are
  // all rejected.
  for (const char* bad : {"", "pdf", "VTT", "vtt;", "../x"})
    EXPECT_FALSE(export_format(bad)) << bad;

  c.summary.title = "«»";
  // A title with nothing left after slugging falls back to "call".
  EXPECT_EQ(export_call(c, ExportFormat::kSrt).filename, "call-2027-01-15.srt");
  c.summary.title = std::string(300, 'a');
  // A 300-character title is cut to 60 characters before the date.
  EXPECT_EQ(export_call(c, ExportFormat::kSrt).filename, std::string(60, 'a') + "-2027-01-15.srt");

  json j = json::parse(export_call(c, ExportFormat::kJson).body);
  // The start time is ISO UTC with milliseconds, while turn times are offsets from the call start,
  // so a turn at 2 s gives 2000.
  EXPECT_EQ(j["started_at"], "2027-01-15T08:00:00.000Z");
  ASSERT_EQ(j["turns"].size(), 2u);
  EXPECT_EQ(j["turns"][0]["speaker"], "You");
  EXPECT_EQ(j["turns"][1]["speaker"], "Them");
  EXPECT_EQ(j["turns"][1]["role"], "candidate");
  EXPECT_EQ(j["turns"][1]["start_ms"], 2000);
}

}  // namespace
}  // namespace norvane::server
