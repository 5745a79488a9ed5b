/*
 * Turns a stored call record into the forms people read it in. call_start_ms anchors every time,
 * timed_lines gives each turn a start and an end counted from that anchor, and the Markdown, plain
 * text, WebVTT, SubRip and JSON writers each walk those lines. export_call picks the writer by
 * format and names the file from the title stem and the start date. In the text formats each
 * turn's text goes through one_line and then the escaping its format needs; the Markdown and JSON
 * exports also append the call report.
 */
#include "transcript.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "report.h"
#include "text.h"

namespace norvane::server {
namespace {

using nlohmann::json;

// Reading time per normalized word for a cue's end, clamped between kMinCueMs and kMaxCueMs: 2
// words give 800 ms, raised to 1000; 100 words give 40000, cut to 30000.
constexpr std::int64_t kMsPerWord = 400;
constexpr std::int64_t kMinCueMs = 1000;
constexpr std::int64_t kMaxCueMs = 30000;
constexpr std::size_t kMaxFilenameStem = 60;

// Pads to two digits; values of 10 and up print in full, so hours past 99 widen the field.
std::string two(std::int64_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

// "2026-12-16 09:30 UTC" (`iso`: "2026-12-16T09:30:00.000Z").
std::string utc_time(std::int64_t ms, bool iso) {
  // Whole seconds go to gmtime_r; the milliseconds are added back separately in the ISO form.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  if (iso) {
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // Adding 1000 and dropping the first digit pads the milliseconds to three: 45 becomes "1045",
    // then "045".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    return out + "." + frac + "Z";
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

std::string utc_date(std::int64_t ms) {
  // The first ten characters of the ISO form, the date part used in export filenames.
  return utc_time(ms, true).substr(0, 10);
}

// Lower-case ASCII letters and digits, other runs as one '-', at most kMaxFilenameStem long.
std::string file_stem(std::string_view title) {
  std::string out;
  for (char ch : title) {
    // Only ASCII letters and digits are kept, so each byte of a non-ASCII character acts as a
    // separator; a dash is never written first or twice in a row.
    if (std::isalnum(static_cast<unsigned char>(ch)) && static_cast<unsigned char>(ch) < 128) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    // The length cap is checked after each byte, so the stem is at most kMaxFilenameStem long
    // before trailing dashes are removed.
    if (out.size() >= kMaxFilenameStem) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A title with no ASCII letter or digit falls back to "call".
  return out.empty() ? "call" : out;
}

// Absent optional fields are written as JSON null instead of being left out, so every key is
// present.
json nullable(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Rounds a 0 to 1 share to whole percent: 0.456 gives "46 %"; with no share a dash is printed.
std::string percent(std::optional<double> share) {
  return share ? std::to_string(static_cast<int>(std::lround(*share * 100))) + " %" : "–";
}

// Sections with nothing to list are left out; talk time is written every time.
std::string markdown_report(const CallReport& r) {
  std::string out = "\n## Report\n";
  if (!r.coverage.empty()) {
    out += "\n### Planned questions\n\n";
    for (auto& c : r.coverage) {
      out += std::string(c.asked ? "- [x] " : "- [ ] ") + markdown_text(c.section_label) + ": " +
             markdown_text(c.question);
      if (c.turn_seq) out += " (turn " + std::to_string(*c.turn_seq) + ")";
      out += "\n";
      if (c.answer_excerpt) out += "  > " + markdown_text(*c.answer_excerpt) + "\n";
    }
  }
  const TalkTime& t = r.talk.total;
  auto share = t.interviewer_share();
  out += "\n### Talk time\n\n";
  out += "- You: " + clock_time(t.interviewer_ms) + " (" + percent(share) + ")\n";
  out += "- Them: " + clock_time(t.candidate_ms) + " (" +
         percent(share ? std::optional<double>(1 - *share) : std::nullopt) + ")\n";
  if (r.talk.longest_monologue_role) {
    out += "- Longest monologue: " + std::string(speaker_of(*r.talk.longest_monologue_role)) +
           ", " + clock_time(r.talk.longest_monologue_ms) + "\n";
  }
  if (!r.flags.empty()) {
    out += "\n### Off-limits questions\n\n";
    for (auto& f : r.flags) {
      out += "- Turn " + std::to_string(f.turn_seq) + ": " + markdown_text(f.text) + "\n";
    }
  }
  if (!r.candidate_questions.empty()) {
    out += "\n### The candidate's questions\n\n";
    for (auto& q : r.candidate_questions) {
      out += "- Turn " + std::to_string(q.turn_seq) + ": " + markdown_text(q.text) + " (" +
             (q.note_topic ? "note: " + markdown_text(*q.note_topic) : std::string("no note")) +
             ")\n";
    }
  }
  return out;
}

std::string markdown(const CallRecord& call) {
  const CallSummary& c = call.summary;
  // The header counts every stored turn; the lines below follow timed_lines' start order, each
  // time counted from the call's start.
  std::string out = "# " + markdown_text(call_title(c)) + "\n\n";
  out += "- Date: " + utc_time(call_start_ms(c), false) + "\n";
  if (c.candidate_name) out += "- Candidate: " + markdown_text(*c.candidate_name) + "\n";
  if (c.company_name) out += "- Company: " + markdown_text(*c.company_name) + "\n";
  out += "- Length: " + clock_time(call_length_ms(c)) + "\n";
  out += "- Turns: " + std::to_string(call.turns.size()) + "\n";
  for (const TimedLine& l : timed_lines(call)) {
    out += "\n**" + std::string(speaker_of(l.role)) + "** (" + clock_time(l.start_ms) +
           "): " + markdown_text(l.text) + "\n";
  }
  return out + markdown_report(call_report(call));
}

std::string plain_text(const CallRecord& call) {
  const CallSummary& c = call.summary;
  // The same content as the Markdown form without escaping: one_line only joins line breaks and
  // drops controls, and no report is appended.
  std::string out = one_line(call_title(c)) + "\n";
  out += "Date: " + utc_time(call_start_ms(c), false) + "\n";
  if (c.candidate_name) out += "Candidate: " + one_line(*c.candidate_name) + "\n";
  if (c.company_name) out += "Company: " + one_line(*c.company_name) + "\n";
  out += "Length: " + clock_time(call_length_ms(c)) + "\n\n";
  for (const TimedLine& l : timed_lines(call)) {
    out += "[" + clock_time(l.start_ms) + "] " + std::string(speaker_of(l.role)) + ": " +
           one_line(l.text) + "\n";
  }
  return out;
}

std::string webvtt(const CallRecord& call) {
  // Cues are numbered from 1 in start order; the <v> voice tag carries the speaker label and the
  // cue text goes through vtt_text.
  std::string out = "WEBVTT\n";
  int n = 0;
  for (const TimedLine& l : timed_lines(call)) {
    out += "\n" + std::to_string(++n) + "\n" + cue_time(l.start_ms, '.') + " --> " +
           cue_time(l.end_ms, '.') + "\n<v " + std::string(speaker_of(l.role)) + ">" +
           vtt_text(l.text) + "\n";
  }
  return out;
}

// SubRip has no escapes: a cue keeps to one line, so no blank line can end it early.
std::string subrip(const CallRecord& call) {
  std::string out;
  int n = 0;
  for (const TimedLine& l : timed_lines(call)) {
    // A blank line separates cues, but none is written before the first.
    if (n > 0) out += "\n";
    out += std::to_string(++n) + "\n" + cue_time(l.start_ms, ',') + " --> " +
           cue_time(l.end_ms, ',') + "\n" + std::string(speaker_of(l.role)) + ": " +
           one_line(l.text) + "\n";
  }
  return out;
}

}  // namespace

std::string_view speaker_of(std::string_view role) {
  // Any role other than "interviewer", an empty one included, is labelled "Them".
  return role == "interviewer" ? "You" : "Them";
}

std::string call_title(const CallSummary& c) {
  if (c.title) return *c.title;
  if (!c.candidate_name) return "Free call";
  // The company part is added only along with a candidate name.
  return *c.candidate_name + (c.company_name ? " · " + *c.company_name : "");
}

std::int64_t call_start_ms(const CallSummary& c) {
  // Without a first spoken time, the creation time is the start.
  return c.first_spoken_ms ? std::min(c.created_at_ms, *c.first_spoken_ms) : c.created_at_ms;
}

std::int64_t call_length_ms(const CallSummary& c) {
  // The end is the later of the end time (the creation time while none is set) and the last spoken
  // time; a negative span gives 0. Created at 1000, first spoken at 500, last spoken at 58000,
  // ended at 60000: start 500, length 59500.
  std::int64_t end =
      std::max(c.ended_at_ms.value_or(c.created_at_ms), c.last_spoken_ms.value_or(0));
  return std::max<std::int64_t>(0, end - call_start_ms(c));
}

std::vector<TimedLine> timed_lines(const CallRecord& call) {
  const std::int64_t start = call_start_ms(call.summary);
  std::vector<TimedLine> out;
  for (const CallTurn& t : call.turns) {
    TimedLine l{t.turn.seq, t.turn.role, t.turn.text,
                std::max<std::int64_t>(0, t.turn.spoken_at_ms - start), 0};
    auto words = static_cast<std::int64_t>(split_words(normalize_text(t.turn.text)).size());
    std::int64_t reading = std::clamp(words * kMsPerWord, kMinCueMs, kMaxCueMs);
    // The end spans the turn's first to last merged piece plus the reading time: start 2000,
    // pieces 3000 ms apart and 10 words give 2000 + 3000 + 4000 = 9000.
    l.end_ms =
        l.start_ms + std::max<std::int64_t>(0, t.last_spoken_at_ms - t.turn.spoken_at_ms) + reading;
    out.push_back(std::move(l));
  }
  // stable_sort keeps the stored order among turns with equal starts.
  std::stable_sort(out.begin(), out.end(),
                   [](const TimedLine& a, const TimedLine& b) { return a.start_ms < b.start_ms; });
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    // Only a strictly later next start cuts an end; with equal starts the end stays, since cutting
    // would make it equal the start.
    if (out[i + 1].start_ms > out[i].start_ms) {
      out[i].end_ms = std::min(out[i].end_ms, out[i + 1].start_ms);
    }
  }
  return out;
}

std::string cue_time(std::int64_t ms, char sep) {
  // Hours do not wrap and negative times print as zero: 3723045 ms gives "01:02:03.045".
  ms = std::max<std::int64_t>(0, ms);
  std::int64_t s = ms / 1000;
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  return two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60) + sep + frac;
}

std::string clock_time(std::int64_t ms) {
  // Minutes are unpadded below an hour: 62000 gives "1:02", 3723000 gives "1:02:03".
  std::int64_t s = std::max<std::int64_t>(0, ms) / 1000;
  if (s >= 3600) return std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
  return std::to_string(s / 60) + ":" + two(s % 60);
}

std::optional<ExportFormat> export_format(std::string_view name) {
  // Names match exactly, case included; any other name gives no format.
  if (name == "markdown" || name == "md") return ExportFormat::kMarkdown;
  if (name == "text" || name == "txt") return ExportFormat::kText;
  if (name == "vtt" || name == "webvtt") return ExportFormat::kVtt;
  if (name == "srt") return ExportFormat::kSrt;
  if (name == "json") return ExportFormat::kJson;
  return std::nullopt;
}

ExportedFile export_call(const CallRecord& call, ExportFormat format) {
  const std::string stem =
      file_stem(call_title(call.summary)) + "-" + utc_date(call_start_ms(call.summary));
  // The JSON case breaks out of the switch and is built below the switch.
  switch (format) {
    case ExportFormat::kMarkdown:
      return {"text/markdown; charset=utf-8", stem + ".md", markdown(call)};
    case ExportFormat::kText:
      return {"text/plain; charset=utf-8", stem + ".txt", plain_text(call)};
    case ExportFormat::kVtt:
      return {"text/vtt; charset=utf-8", stem + ".vtt", webvtt(call)};
    case ExportFormat::kSrt:
      return {"application/x-subrip; charset=utf-8", stem + ".srt", subrip(call)};
    case ExportFormat::kJson:
      break;
  }
  json out = call_json(call);
  // The report sits under "report" beside the call data, so the JSON export holds more than
  // call_json alone.
  out["report"] = report_json(call_report(call));
  return {"application/json", stem + ".json", out.dump(2) + "\n"};
}

json call_summary_json(const CallSummary& c) {
  // Both the derived title and the user's own title (null when unset) are written, and the start
  // is given both as ISO text and as milliseconds.
  return {{"id", c.id},
          {"title", call_title(c)},
          {"custom_title", nullable(c.title)},
          {"mode", c.mode},
          {"open", c.open},
          {"started_at", utc_time(call_start_ms(c), true)},
          {"started_at_ms", call_start_ms(c)},
          {"duration_ms", call_length_ms(c)},
          {"turn_count", c.turn_count},
          {"prep_id", nullable(c.prep_id)},
          {"candidate_name", nullable(c.candidate_name)},
          {"company_name", nullable(c.company_name)},
          {"role_family", nullable(c.role_family)},
          {"stage", nullable(c.stage)}};
}

json call_json(const CallRecord& call) {
  json out = call_summary_json(call.summary);
  json turns = json::array();
  // Turns come from timed_lines, so they are in start order with times relative to the call's
  // start; the text is written as stored.
  for (const TimedLine& l : timed_lines(call)) {
    turns.push_back({{"seq", l.seq},
                     {"role", l.role},
                     {"speaker", speaker_of(l.role)},
                     {"text", l.text},
                     {"start_ms", l.start_ms},
                     {"end_ms", l.end_ms}});
  }
  out["turns"] = std::move(turns);
  return out;
}

std::string one_line(std::string_view text) {
  // A CR LF pair or any run of breaks becomes one space; spaces beside a break stay, so "a \nb"
  // becomes "a  b". Control bytes are removed after the joining.
  std::string out;
  bool in_break = false;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += ch;
  }
  return drop_controls(out);
}

std::string vtt_text(std::string_view text) {
  std::string out;
  for (char ch : one_line(text)) {
    if (ch == '&') {
      out += "&amp;";
    } else if (ch == '<') {
      out += "&lt;";
    } else if (ch == '>') {
      out += "&gt;";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string markdown_text(std::string_view text) {
  // Each byte found in kSpecial, the backslash included, gets a backslash in front, so "a_b"
  // becomes "a\_b"; bytes of non-ASCII characters never match.
  static constexpr std::string_view kSpecial = "\\`*_[]<>#&|~!";
  std::string out;
  for (char ch : one_line(text)) {
    if (kSpecial.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace norvane::server
