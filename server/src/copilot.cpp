#include "copilot.h"

#include <algorithm>
#include <array>

#include "text.h"

namespace norvane::server {
namespace {

// A free call has no plan: these keep a conversation about experience going.
const std::vector<ProbeSection>& general_plan() {
  static const std::vector<ProbeSection> plan = {
      {"conversation",
       "Conversation",
       {{"Can you walk me through a recent project you are proud of?", "Depth of experience",
         "Ask what they decided themselves."},
        {"What was the hardest problem in that project, and how did you solve it?",
         "Problem solving", "Listen for the trade-offs they weighed."},
        {"What would you do differently if you started it again today?", "Reflection",
         "Good answers name a concrete change."}}}};
  return plan;
}

const std::vector<ProbeSection>& effective_plan(const std::vector<ProbeSection>& plan) {
  bool any = std::any_of(plan.begin(), plan.end(), [](auto& s) { return !s.questions.empty(); });
  return any ? plan : general_plan();
}

struct CannedAnswer {
  std::array<std::string_view, 5> keywords;
  std::string_view say, tone;
};

// Replies to what candidates most often ask; the interviewer fills in the specifics.
constexpr std::array<CannedAnswer, 5> kAnswers = {{
    {{"salary", "compensation", "pay", "equity", "benefits"},
     "Compensation depends on the level we land on; the recruiter will share the full range "
     "after this round.",
     "neutral"},
    {{"next", "steps", "process", "timeline", "hear"},
     "Next is a conversation with two people from the team; you should hear from us within a "
     "week.",
     "warm"},
    {{"remote", "office", "hybrid", "location", "travel"},
     "We work mostly remotely and meet in person now and then; I can tell you how the team "
     "does it.",
     "warm"},
    {{"stack", "technology", "tools", "language", "languages"},
     "I can walk you through the main parts of our stack in a minute, after this question.",
     "neutral"},
    {{"team", "teammates", "manager", "culture", "day"},
     "You would join a small team that owns its services end to end; happy to say more about "
     "how we work.",
     "warm"},
}};

Answer answer_for(std::string_view question) {
  auto words = split_words(normalize_text(question));
  for (auto& a : kAnswers) {
    bool hit = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::find(a.keywords.begin(), a.keywords.end(), w) != a.keywords.end();
    });
    if (hit)
      return {std::string(a.say), "Answer in two sentences, then return to your plan.",
              std::string(a.tone)};
  }
  return {
      "Good question. Let me answer briefly, then I would like to come back to your "
      "experience.",
      "Keep it short and steer back to your plan.", "neutral"};
}

}  // namespace

std::int64_t question_count(const std::vector<ProbeSection>& plan) {
  std::int64_t n = 0;
  for (auto& s : effective_plan(plan)) n += static_cast<std::int64_t>(s.questions.size());
  return n;
}

Ask ask_at(const std::vector<ProbeSection>& plan, std::int64_t cursor) {
  const auto& p = effective_plan(plan);
  // The general questions are no section of the prep: they report section 0.
  const bool own_plan = &p == &plan;
  std::int64_t i = std::max<std::int64_t>(cursor, 0);
  for (size_t s = 0; s < p.size(); ++s) {
    auto n = static_cast<std::int64_t>(p[s].questions.size());
    if (i < n) {
      auto& q = p[s].questions[static_cast<size_t>(i)];
      return {q.question,
              q.intent,
              q.hint.empty() ? q.intent : q.hint,
              "Ask it plainly, then let them talk.",
              p[s].id,
              p[s].text,
              i == 0 ? "section_start" : "probe",
              static_cast<std::int64_t>(own_plan ? s : 0)};
    }
    i -= n;
  }
  return {"Before we wrap up, what questions do you have for me?",
          "Close the conversation",
          "Leave time for their questions.",
          "Ask, then listen.",
          "wrap-up",
          "Wrap-up",
          "wrap_up",
          static_cast<std::int64_t>(own_plan ? p.size() : 0)};
}

Suggestion suggest(const std::vector<ProbeSection>& plan, CopilotState state,
                   const std::vector<CopilotTurn>& recent, bool force) {
  Suggestion out;
  out.next = state;
  const CopilotTurn* last = recent.empty() ? nullptr : &recent.back();
  bool candidate_last = last && last->role == "candidate";

  if (!force) {
    if (candidate_last && asks_interviewer(last->text)) {
      out.mode = "answer";
      out.answer = answer_for(last->text);
      out.hint = out.answer->hint;
      out.buddy_status = "answering";
      out.stream_field = "answer";
      out.stream_text = out.answer->say;
      return out;
    }
    if (!candidate_last) {
      out.mode = "hold";
      out.gate_reason = last ? "You are speaking" : "Waiting for the conversation to start";
      out.buddy_status = "holding";
      return out;
    }
    if (sounds_unfinished(last->text)) {
      out.mode = "hold";
      out.gate_reason = "Candidate is still answering";
      out.buddy_status = "holding";
      return out;
    }
    if (split_words(normalize_text(last->text)).size() < 6) {
      out.mode = "nudge";
      out.nudge = "Short answer — ask for a concrete example.";
      out.gate_reason = "Brief answer";
      out.buddy_status = "nudge";
      return out;
    }
  }

  std::int64_t cursor = std::min(state.ask_cursor + 1, question_count(plan));
  out.mode = "ask";
  out.ask = ask_at(plan, cursor);
  out.hint = out.ask->hint;
  out.buddy_status = "ready";
  out.stream_field = "ask";
  out.stream_text = out.ask->question;
  out.next = {out.ask->section_idx, cursor};
  return out;
}

}  // namespace norvane::server
