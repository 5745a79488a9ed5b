#pragma once
// The deterministic copilot: what the interviewer could say next, judged from the probe plan,
// what the call has covered of it, the company's answer notes and the last turns. It says only
// what the prep holds: the plan's questions, the notes' words, and its own fixed cues.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coverage.h"
#include "off_limits.h"
#include "preps.h"

namespace norvane::server {

struct Ask {
  std::string question, intent, hint, delivery, section_id, section_label, kind;
  std::int64_t section_idx = 0;
};

struct Answer {
  std::string say, hint, tone;
};

// What the copilot read in an interviewer's turn when it was stored.
struct TurnReading {
  std::vector<CoverageHit> asks;      // planned questions the turn asked
  std::optional<OffLimitsFlag> flag;  // a question about a protected characteristic
};

// A turn of the call as the copilot weighs it.
struct CopilotTurn {
  std::int64_t seq = 0;
  std::string role, text;
  std::int64_t spoken_at_ms = 0;  // start of the turn
  std::optional<std::int64_t> duration_ms;
  TurnReading reading;
};

struct Nudge {
  std::string text;
  std::optional<std::string> topic;  // set for off-limits cues
};

// Speech in a window of the call, by side.
struct TalkTime {
  std::int64_t interviewer_ms = 0, candidate_ms = 0;
  // The interviewer's part of all speech; nothing before anyone spoke.
  std::optional<double> interviewer_share() const;
};

inline constexpr std::int64_t kTalkWindowMs = 5 * 60 * 1000;
inline constexpr std::int64_t kTalkMinSpokenMs = 2 * 60 * 1000;
inline constexpr double kTalkMaxShare = 0.65;

inline constexpr std::string_view kNoNoteHint =
    "No note in the prep for this — answer briefly, then return to your plan.";
inline constexpr std::string_view kTalkNudge = "You have done most of the talking — hand it over.";
inline constexpr std::string_view kShortAnswerNudge = "Short answer — ask for a concrete example.";

struct Suggestion {
  std::string mode;  // "ask", "answer", "hold" or "nudge"
  std::optional<Ask> ask;
  std::optional<Answer> answer;
  std::string hint;
  std::optional<std::string> gate_reason;
  std::optional<Nudge> nudge;
  std::string buddy_status;
  std::string stream_field;  // "ask" or "answer"; empty when nothing is streamed
  std::string stream_text;
  TalkTime talk;                     // over the last kTalkWindowMs of the call
  std::vector<QuestionKey> covered;  // planned questions asked so far, in plan order
  std::int64_t section_idx = 0;      // section of the question the copilot points at
  std::int64_t ask_cursor = -1;      // what the session keeps; changes only when forced
};

// The plan the copilot walks: the prep's, or general questions when it has none.
const std::vector<ProbeSection>& effective_plan(const std::vector<ProbeSection>& plan);
// Number of questions in `plan` (as given: pass the effective plan to count general ones).
std::int64_t question_count(const std::vector<ProbeSection>& plan);
// The question at flat position `cursor` of the effective plan; past the last, the wrap-up.
Ask ask_at(const std::vector<ProbeSection>& plan, std::int64_t cursor);
// The flat position of `key` in `plan`.
std::int64_t flat_index(const std::vector<ProbeSection>& plan, QuestionKey key);

// Reads an interviewer's turn against the plan (pass the effective plan in copilot calls).
TurnReading read_interviewer_turn(const std::vector<ProbeSection>& plan, std::string_view text);

// Stored forms of a reading.
nlohmann::json asks_json(const std::vector<CoverageHit>& asks);
std::vector<CoverageHit> asks_from_stored(const std::string& text);
nlohmann::json flag_json(const OffLimitsFlag& flag);
std::optional<OffLimitsFlag> flag_from_stored(const std::optional<std::string>& text);

// How long a turn was spoken: its measured audio, else estimated from its words.
std::int64_t spoken_ms(const CopilotTurn& t);
// Speech of each side within `window_ms` before the end of the last turn.
TalkTime talk_time(const std::vector<CopilotTurn>& turns, std::int64_t window_ms);

struct CopilotInput {
  const std::vector<ProbeSection>& plan;  // the prep's plan (general questions when empty)
  const std::vector<AnswerNote>& notes;   // the company's answer notes
  std::int64_t ask_cursor = -1;           // where Next last moved the copilot
  const std::vector<CopilotTurn>& turns;  // the call so far, in the order posted
};

// The question the copilot points at now: the first not yet asked from the cursor on.
Ask current_ask(const CopilotInput& in);

// `force` is the interviewer pressing Next: the only request that moves the copilot on.
Suggestion suggest(const CopilotInput& in, bool force);

}  // namespace norvane::server
