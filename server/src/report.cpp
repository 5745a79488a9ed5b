#include "report.h"

#include <algorithm>

#include "store_rows.h"
#include "text.h"

namespace norvane::server {
namespace {

using nlohmann::json;

constexpr std::size_t kExcerptBytes = 240;

// The start of a text, cut at a word and marked when cut.
std::string excerpt(const std::string& text) {
  if (text.size() <= kExcerptBytes) return text;
  std::size_t cut = text.rfind(' ', kExcerptBytes);
  if (cut == std::string::npos || cut < kExcerptBytes / 2) {
    cut = kExcerptBytes;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  return trim(std::string_view(text).substr(0, cut)) + "…";
}

// What the candidate said after turn `i` until the interviewer spoke again.
std::optional<std::string> reply_after(const std::vector<CopilotTurn>& turns, std::size_t i) {
  std::string reply;
  for (std::size_t k = i + 1; k < turns.size() && turns[k].role != "interviewer"; ++k) {
    if (!reply.empty()) reply += ' ';
    reply += turns[k].text;
    if (reply.size() > kExcerptBytes) break;
  }
  if (reply.empty()) return std::nullopt;
  return excerpt(reply);
}

TalkSummary talk_summary(const std::vector<CopilotTurn>& turns) {
  TalkSummary out;
  out.total = talk_time(turns, std::numeric_limits<std::int64_t>::max() / 4);
  std::vector<const CopilotTurn*> spoken;
  for (auto& t : turns) spoken.push_back(&t);
  std::stable_sort(spoken.begin(), spoken.end(),
                   [](auto* a, auto* b) { return a->spoken_at_ms < b->spoken_at_ms; });
  std::int64_t run = 0;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    run = (i > 0 && spoken[i - 1]->role == spoken[i]->role ? run : 0) + spoken_ms(*spoken[i]);
    if (run > out.longest_monologue_ms) {
      out.longest_monologue_ms = run;
      out.longest_monologue_role = spoken[i]->role;
    }
  }
  return out;
}

}  // namespace

CallReport call_report(const std::vector<ProbeSection>& plan, const std::vector<AnswerNote>& notes,
                       const std::vector<CopilotTurn>& turns) {
  CallReport r;
  for (std::size_t s = 0; s < plan.size(); ++s) {
    for (auto& q : plan[s].questions) {
      CoveredQuestion line;
      line.section_id = plan[s].id;
      line.section_label = plan[s].text;
      line.question = q.question;
      r.coverage.push_back(std::move(line));
    }
  }
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const CopilotTurn& t = turns[i];
    if (t.role == "interviewer") {
      for (auto& hit : t.reading.asks) {
        auto at = flat_index(plan, hit.key);
        if (at < 0) continue;  // read against a plan since edited
        auto& line = r.coverage[static_cast<std::size_t>(at)];
        if (line.asked) continue;
        line.asked = true;
        line.turn_seq = t.seq;
        line.matched = hit.matched;
        line.answer_excerpt = reply_after(turns, i);
      }
      if (t.reading.flag) r.flags.push_back({t.seq, t.reading.flag->topic, t.reading.flag->text});
    } else if (asks_interviewer(t.text)) {
      CandidateQuestion q{t.seq, t.text, std::nullopt};
      if (auto hit = best_note(notes, last_sentence(t.text)))
        q.note_topic = notes[hit->index].topic;
      r.candidate_questions.push_back(std::move(q));
    }
  }
  r.talk = talk_summary(turns);
  return r;
}

CallReport call_report(const CallRecord& call) {
  std::vector<CopilotTurn> turns;
  for (auto& t : call.turns) turns.push_back(copilot_turn(t));
  // Posting order: a reply follows the question it answers.
  std::stable_sort(turns.begin(), turns.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  const auto& plan = call.summary.mode == "copilot" ? effective_plan(call.plan) : call.plan;
  return call_report(plan, call.notes, turns);
}

json report_json(const CallReport& r) {
  json coverage = json::array();
  for (auto& c : r.coverage) {
    coverage.push_back(
        {{"section_id", c.section_id},
         {"section_label", c.section_label},
         {"question", c.question},
         {"asked", c.asked},
         {"turn_seq", c.turn_seq ? json(*c.turn_seq) : json(nullptr)},
         {"matched", c.matched},
         {"answer_excerpt", c.answer_excerpt ? json(*c.answer_excerpt) : json(nullptr)}});
  }
  json flags = json::array();
  for (auto& f : r.flags)
    flags.push_back({{"turn_seq", f.turn_seq}, {"topic", f.topic}, {"text", f.text}});
  json questions = json::array();
  for (auto& q : r.candidate_questions) {
    questions.push_back({{"turn_seq", q.turn_seq},
                         {"text", q.text},
                         {"note_topic", q.note_topic ? json(*q.note_topic) : json(nullptr)}});
  }
  auto share = r.talk.total.interviewer_share();
  return {
      {"coverage", coverage},
      {"talk",
       {{"interviewer_ms", r.talk.total.interviewer_ms},
        {"candidate_ms", r.talk.total.candidate_ms},
        {"interviewer_share", share ? json(*share) : json(nullptr)},
        {"longest_monologue_ms", r.talk.longest_monologue_ms},
        {"longest_monologue_role",
         r.talk.longest_monologue_role ? json(*r.talk.longest_monologue_role) : json(nullptr)}}},
      {"flags", flags},
      {"candidate_questions", questions}};
}

}  // namespace norvane::server
