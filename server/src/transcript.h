#pragma once
// A stored call as people read it again: its title, its length, the transcript with times from
// the call's start, and the same in the export formats (Markdown, plain text, WebVTT, SRT, JSON).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace norvane::server {

// "You" for the interviewer, "Them" for the candidate.
std::string_view speaker_of(std::string_view role);

// The user's title, else one made from the prep ("Grace Hopper · Acme"), else "Free call".
std::string call_title(const CallSummary& c);

// When the call started: its creation, or its first turn's start when the speaking side's clock
// put that earlier. Every turn time is counted from here.
std::int64_t call_start_ms(const CallSummary& c);
std::int64_t call_length_ms(const CallSummary& c);

struct TimedLine {
  std::int64_t seq = 0;
  std::string role, text;
  std::int64_t start_ms = 0, end_ms = 0;  // from the call's start; end > start
};

// Turns in start order with an end each: the start of the next turn, or a reading time of the
// words (1 s to 30 s) past the turn's last piece, whichever comes first.
std::vector<TimedLine> timed_lines(const CallRecord& call);

// "00:01:02.345" (WebVTT, `sep` '.') or "00:01:02,345" (SRT, `sep` ',').
std::string cue_time(std::int64_t ms, char sep);
// "1:02" or "1:01:02": times on the call page and in the text formats.
std::string clock_time(std::int64_t ms);

enum class ExportFormat { kMarkdown, kText, kVtt, kSrt, kJson };
std::optional<ExportFormat> export_format(std::string_view name);

struct ExportedFile {
  std::string content_type;
  std::string filename;  // letters, digits, '-' and '.' only
  std::string body;
};
ExportedFile export_call(const CallRecord& call, ExportFormat format);

// The call as JSON: the call page's data and the JSON export.
nlohmann::json call_json(const CallRecord& call);
nlohmann::json call_summary_json(const CallSummary& c);

// WebVTT cue text: '&', '<' and '>' as character references (so no tag and no "-->"), line
// breaks as spaces (a blank line would end the cue).
std::string vtt_text(std::string_view text);
// Markdown: punctuation that would format backslash-escaped, line breaks as spaces.
std::string markdown_text(std::string_view text);
// One line: every run of line breaks becomes one space.
std::string one_line(std::string_view text);

}  // namespace norvane::server
