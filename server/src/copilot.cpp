/*
 * Chooses what the interviewer's copilot panel shows next, from a flat numbering of the plan's
 * questions across sections. `covered_flags` marks each question some stored turn already asked,
 * and `next_uncovered` walks from the session's cursor to the first unasked one, which `ask_at`
 * turns into an `Ask`. `suggest` tests its cases in a fixed order: Next pressed, no turns yet, the
 * candidate asking a question, an off-limits flag, too much interviewer talk, the interviewer
 * speaking last, an unfinished answer, then a short answer to a planned question. When none of
 * these applies, it offers the pointed-at question.
 */
#include "copilot.h"

#include <algorithm>

#include "text.h"

namespace norvane::server {
namespace {

using nlohmann::json;

// A free call has no plan: these keep a conversation about experience going.
const std::vector<ProbeSection>& general_plan() {
  // A function-local static, so `effective_plan` can return a reference to it, and `ask_at` can
  // recognise it by address.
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

// About 150 words a minute, the pace of conversation.
constexpr std::int64_t kMsPerWord = 400;

// Planned questions asked anywhere in the call, by flat position.
std::vector<bool> covered_flags(const std::vector<ProbeSection>& plan,
                                const std::vector<CopilotTurn>& turns) {
  // Sized by the plan it is given; callers pass the effective plan. Hits that `flat_index` reports
  // as -1, or that fall outside that plan, are ignored.
  std::vector<bool> covered(static_cast<std::size_t>(question_count(plan)), false);
  for (auto& t : turns) {
    for (auto& hit : t.reading.asks) {
      auto i = flat_index(plan, hit.key);
      if (i >= 0 && i < static_cast<std::int64_t>(covered.size())) {
        covered[static_cast<std::size_t>(i)] = true;
      }
    }
  }
  return covered;
}

// The first question not yet asked from `from` on (the rest of its section, then the following
// sections), then any passed over earlier; the wrap-up once all are asked.
std::int64_t next_uncovered(const std::vector<bool>& covered, std::int64_t from) {
  const auto n = static_cast<std::int64_t>(covered.size());
  // A cursor of -1 (Next never pressed) starts at 0. With n = 5, from = 3 and questions 3 and 4
  // asked, the scan wraps to 0 and returns the first unasked from there. Returning n when all are
  // asked makes `ask_at` give the wrap-up.
  from = std::clamp<std::int64_t>(from, 0, n);
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t i = (from + k) % n;
    if (!covered[static_cast<std::size_t>(i)]) return i;
  }
  return n;
}

const CopilotTurn* last_of(const std::vector<CopilotTurn>& turns, std::string_view role,
                           std::size_t before) {
  // The scan runs backwards from `before - 1` and returns the latest matching turn, or null.
  for (std::size_t i = std::min(before, turns.size()); i-- > 0;) {
    if (turns[i].role == role) return &turns[i];
  }
  return nullptr;
}

Answer answer_from_notes(const std::vector<AnswerNote>& notes, std::string_view question) {
  // Only the last sentence of the candidate's turn is matched against the notes. Without a clear
  // match, `say` is empty and the hint tells the interviewer to answer briefly.
  if (auto hit = best_note(notes, last_sentence(question))) {
    return {notes[hit->index].say, "Say it as your note has it, then return to your plan.",
            "neutral"};
  }
  return {"", std::string(kNoNoteHint), "neutral"};
}

}  // namespace

std::optional<double> TalkTime::interviewer_share() const {
  std::int64_t all = interviewer_ms + candidate_ms;
  if (all <= 0) return std::nullopt;
  return static_cast<double>(interviewer_ms) / static_cast<double>(all);
}

const std::vector<ProbeSection>& effective_plan(const std::vector<ProbeSection>& plan) {
  // A plan whose sections all have no questions counts as empty.
  bool any = std::any_of(plan.begin(), plan.end(), [](auto& s) { return !s.questions.empty(); });
  return any ? plan : general_plan();
}

std::int64_t question_count(const std::vector<ProbeSection>& plan) {
  std::int64_t n = 0;
  for (auto& s : plan) n += static_cast<std::int64_t>(s.questions.size());
  return n;
}

std::int64_t flat_index(const std::vector<ProbeSection>& plan, QuestionKey key) {
  // Out-of-range keys give -1. With section sizes 3 and 2, key (1,1) gives 1 + 3 = 4.
  if (key.section_idx < 0 || key.section_idx >= static_cast<std::int64_t>(plan.size())) return -1;
  const auto& section = plan[static_cast<std::size_t>(key.section_idx)];
  if (key.question_idx < 0 ||
      key.question_idx >= static_cast<std::int64_t>(section.questions.size()))
    return -1;
  std::int64_t i = key.question_idx;
  for (std::int64_t s = 0; s < key.section_idx; ++s) {
    i += static_cast<std::int64_t>(plan[static_cast<std::size_t>(s)].questions.size());
  }
  return i;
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
  // For the prep's own plan, the wrap-up reports a section index one past the last section.
  return {"Before we wrap up, what questions do you have for me?",
          "Close the conversation",
          "Leave time for their questions.",
          "Ask, then listen.",
          "wrap-up",
          "Wrap-up",
          "wrap_up",
          static_cast<std::int64_t>(own_plan ? p.size() : 0)};
}

TurnReading read_interviewer_turn(const std::vector<ProbeSection>& plan, std::string_view text) {
  // The matcher is rebuilt from `plan` on every call.
  return {CoverageMatcher(plan).asked(text), OffLimitsRules::builtin().check(text)};
}

json asks_json(const std::vector<CoverageHit>& asks) {
  json out = json::array();
  for (auto& a : asks) {
    out.push_back({{"section_idx", a.key.section_idx},
                   {"question_idx", a.key.question_idx},
                   {"score", a.score},
                   {"matched", a.matched}});
  }
  return out;
}

std::vector<CoverageHit> asks_from_stored(const std::string& text) {
  std::vector<CoverageHit> out;
  // `json::parse` and `at` throw when the stored text is malformed or lacks a field.
  for (auto& a : json::parse(text)) {
    out.push_back(
        {{a.at("section_idx").get<std::int64_t>(), a.at("question_idx").get<std::int64_t>()},
         a.at("score").get<double>(),
         a.at("matched").get<std::vector<std::string>>()});
  }
  return out;
}

json flag_json(const OffLimitsFlag& flag) {
  return {{"topic", flag.topic}, {"text", flag.text}, {"matched", flag.matched}};
}

std::optional<OffLimitsFlag> flag_from_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json f = json::parse(*text);
  return OffLimitsFlag{f.at("topic").get<std::string>(), f.at("text").get<std::string>(),
                       f.at("matched").get<std::vector<std::string>>()};
}

std::int64_t spoken_ms(const CopilotTurn& t) {
  if (t.duration_ms) return *t.duration_ms;
  auto words = static_cast<std::int64_t>(split_words(normalize_text(t.text)).size());
  // Empty text still counts as one word: 10 words give 4000 ms, and none gives 400 ms.
  return std::max<std::int64_t>(words, 1) * kMsPerWord;
}

TalkTime talk_time(const std::vector<CopilotTurn>& turns, std::int64_t window_ms) {
  std::int64_t end = 0;
  for (auto& t : turns) end = std::max(end, t.spoken_at_ms + spoken_ms(t));
  // The window ends where the latest turn ends. If the window is 300000 ms and the end is 600000
  // ms, a 20000 ms turn starting at 290000 ms counts 10000 ms.
  const std::int64_t start = end - window_ms;
  TalkTime out;
  for (auto& t : turns) {
    std::int64_t from = std::max(t.spoken_at_ms, start);
    std::int64_t to = t.spoken_at_ms + spoken_ms(t);
    if (to <= from) continue;
    (t.role == "interviewer" ? out.interviewer_ms : out.candidate_ms) += to - from;
  }
  return out;
}

Ask current_ask(const CopilotInput& in) {
  const auto& plan = effective_plan(in.plan);
  // Coverage is computed on the effective plan, while `ask_at` gets the raw plan and applies
  // `effective_plan` itself.
  return ask_at(in.plan, next_uncovered(covered_flags(plan, in.turns), in.ask_cursor));
}

Suggestion suggest(const CopilotInput& in, bool force) {
  const auto& plan = effective_plan(in.plan);
  const auto covered = covered_flags(plan, in.turns);

  Suggestion out;
  out.talk = talk_time(in.turns, kTalkWindowMs);
  for (std::size_t i = 0; i < covered.size(); ++i) {
    if (!covered[i]) continue;
    auto flat = static_cast<std::int64_t>(i);
    // Turns a flat index back into a key. With sizes 3 and 2, flat 4 becomes 4 - 3 = 1 in section
    // 1, so the key is (1,1).
    for (std::size_t s = 0; s < plan.size(); ++s) {
      auto n = static_cast<std::int64_t>(plan[s].questions.size());
      if (flat < n) {
        out.covered.push_back({static_cast<std::int64_t>(s), flat});
        break;
      }
      flat -= n;
    }
  }

  // What the panel shows now; Next passes it over.
  std::int64_t shown = next_uncovered(covered, in.ask_cursor);
  out.ask_cursor = in.ask_cursor;
  if (force) {
    // Next moves the cursor to the first unasked question after the one shown. With questions 0
    // and 1 unasked and cursor -1, the panel shows 0 and Next moves it to 1. If every question is
    // asked, `shown` is n and the cursor stays on the wrap-up.
    out.ask_cursor = shown < static_cast<std::int64_t>(covered.size())
                         ? next_uncovered(covered, shown + 1)
                         : shown;
    // Only one question left unasked: Next keeps offering it rather than nothing.
    shown = out.ask_cursor;
  }
  Ask ask = ask_at(in.plan, shown);
  out.section_idx = ask.section_idx;

  const CopilotTurn* last = in.turns.empty() ? nullptr : &in.turns.back();
  const CopilotTurn* asker = last_of(in.turns, "interviewer", in.turns.size());
  // An off-limits question stays flagged until the interviewer speaks again.
  if (asker && asker->reading.flag) {
    out.nudge = Nudge{asker->reading.flag->text, asker->reading.flag->topic};
  }

  auto set_ask = [&] {
    out.mode = "ask";
    out.ask = ask;
    out.hint = ask.hint;
    out.buddy_status = "ready";
    out.stream_field = "ask";
    out.stream_text = ask.question;
  };
  auto set_hold = [&](std::string reason) {
    out.mode = "hold";
    out.gate_reason = std::move(reason);
    out.buddy_status = "holding";
  };
  auto set_nudge = [&](Nudge nudge, std::string reason) {
    out.mode = "nudge";
    out.ask = ask;
    out.nudge = std::move(nudge);
    out.gate_reason = std::move(reason);
    out.buddy_status = "nudge";
  };

  if (force) {
    set_ask();
    return out;
  }
  if (!last) {
    set_hold("Waiting for the conversation to start");
    return out;
  }
  // Any role other than "interviewer" counts as the candidate speaking.
  const bool candidate_last = last->role != "interviewer";
  if (candidate_last && asks_interviewer(last->text)) {
    out.mode = "answer";
    out.answer = answer_from_notes(in.notes, last->text);
    out.hint = out.answer->hint;
    out.buddy_status = "answering";
    out.stream_field = "answer";
    out.stream_text = out.answer->say;
    return out;
  }
  if (out.nudge) {
    // Never a follow-up to a question that should not have been asked.
    set_nudge(*out.nudge, "Off-limits question");
    return out;
  }
  auto share = out.talk.interviewer_share();
  // The nudge needs enough speech, not only a high share. 200 s interviewer against 80 s candidate
  // is 280000 ms, at least the 120000 ms minimum, with a share of about 0.71, above 0.65.
  if (share && *share > kTalkMaxShare &&
      out.talk.interviewer_ms + out.talk.candidate_ms >= kTalkMinSpokenMs) {
    set_nudge({std::string(kTalkNudge), std::nullopt}, "You have held most of the talk");
    return out;
  }
  if (!candidate_last) {
    set_hold("You are speaking");
    return out;
  }
  if (sounds_unfinished(last->text)) {
    set_hold("Candidate is still answering");
    return out;
  }
  // A cue to dig deeper follows only an answer to one of the interview's questions.
  const CopilotTurn* question = last_of(in.turns, "interviewer", in.turns.size() - 1);
  if (question && !question->reading.asks.empty() &&
      split_words(normalize_text(last->text)).size() < 6) {
    set_nudge({std::string(kShortAnswerNudge), std::nullopt}, "Brief answer");
    return out;
  }
  set_ask();
  return out;
}

}  // namespace norvane::server
