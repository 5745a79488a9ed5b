#pragma once
// The small deterministic copilot: what the interviewer could say next, judged from the
// probe plan and the last turns of the call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "preps.h"

namespace norvane::server {

struct Ask {
  std::string question, intent, hint, delivery, section_id, section_label, kind;
  std::int64_t section_idx = 0;
};

struct Answer {
  std::string say, hint, tone;
};

struct CopilotTurn {
  std::string role, text;
};

struct CopilotState {
  std::int64_t section_idx = 0;
  std::int64_t ask_cursor = -1;  // the question currently suggested; -1 before the first
};

struct Suggestion {
  std::string mode;  // "ask", "answer", "hold" or "nudge"
  std::optional<Ask> ask;
  std::optional<Answer> answer;
  std::string hint;
  std::optional<std::string> gate_reason;
  std::optional<std::string> nudge;
  std::string buddy_status;
  std::string stream_field;  // "ask" or "answer"; empty when nothing is streamed
  std::string stream_text;
  CopilotState next;  // what the session keeps after this suggestion
};

// Number of questions the copilot walks through (general ones when the plan has none).
std::int64_t question_count(const std::vector<ProbeSection>& plan);
// The question at `cursor`; past the last one, the wrap-up question.
Ask ask_at(const std::vector<ProbeSection>& plan, std::int64_t cursor);

// `force` is the interviewer asking for the next question; automatic requests may hold back.
Suggestion suggest(const std::vector<ProbeSection>& plan, CopilotState state,
                   const std::vector<CopilotTurn>& recent, bool force);

}  // namespace norvane::server
