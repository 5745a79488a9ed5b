#pragma once
// After the call: which planned questions were asked (and what the candidate answered), how the
// talk was split, which questions crossed the line, and what the candidate asked.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "copilot.h"
#include "store.h"

namespace norvane::server {

struct CoveredQuestion {
  std::string section_id, section_label, question;
  bool asked = false;
  std::optional<std::int64_t> turn_seq;       // the first turn that asked it
  std::vector<std::string> matched;           // that turn's words that matched
  std::optional<std::string> answer_excerpt;  // the start of the candidate's reply
};

struct TalkSummary {
  TalkTime total;
  std::int64_t longest_monologue_ms = 0;  // one side speaking, turn after turn
  std::optional<std::string> longest_monologue_role;
};

struct FlaggedTurn {
  std::int64_t turn_seq = 0;
  std::string topic, text;
};

struct CandidateQuestion {
  std::int64_t turn_seq = 0;
  std::string text;
  std::optional<std::string> note_topic;  // the answer note that fits; nothing when none did
};

struct CallReport {
  std::vector<CoveredQuestion> coverage;
  TalkSummary talk;
  std::vector<FlaggedTurn> flags;
  std::vector<CandidateQuestion> candidate_questions;
};

// `plan` is the one the turns were read against; `turns` in the order posted.
CallReport call_report(const std::vector<ProbeSection>& plan, const std::vector<AnswerNote>& notes,
                       const std::vector<CopilotTurn>& turns);

// The report of a stored call, against the plan its turns were read with.
CallReport call_report(const CallRecord& call);

nlohmann::json report_json(const CallReport& r);

}  // namespace norvane::server
