#include "prep_phrases.h"

#include <string>

namespace norvane::server {
namespace {

// Sentences of a longer text, so each starts a sentence of the small model.
void add_sentences(std::vector<stt::BiasPhrase>& out, const std::string& text, int weight) {
  std::string cur;
  for (char c : text) {
    if (c == '.' || c == '?' || c == '!' || c == '\n') {
      if (!stt::bias_words(cur).empty()) out.push_back({cur, weight});
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!stt::bias_words(cur).empty()) out.push_back({cur, weight});
}

// Words people say about the role families the sample preps use; any other role is taken as
// written ("Data Engineer").
std::vector<std::string> role_words(const std::string& role) {
  if (role == "swe_backend") {
    return {"backend engineer", "software engineer", "services", "database",
            "latency",          "scaling",           "api"};
  }
  if (role == "pm") return {"product manager", "roadmap", "stakeholders", "customers", "metrics"};
  if (role == "behavioral") return {"team", "conflict", "feedback"};
  std::string spaced = role;
  for (auto& c : spaced) {
    if (c == '_' || c == '-') c = ' ';
  }
  return {spaced};
}

}  // namespace

std::vector<stt::BiasPhrase> prep_phrases(const Prep& prep, std::string_view side) {
  std::vector<stt::BiasPhrase> out;
  if (side != "interviewer") return out;
  if (!prep.candidate_name.empty()) {
    out.push_back({prep.candidate_name, 2});
    // People are called by their first name most of the time.
    const auto words = stt::bias_words(prep.candidate_name);
    if (words.size() > 1) out.push_back({words.front(), 2});
  }
  if (prep.company_name) out.push_back({*prep.company_name, 2});
  if (prep.role_family) {
    for (auto& w : role_words(*prep.role_family)) out.push_back({std::move(w), 1});
  }
  for (const auto& s : prep.opener_segments) add_sentences(out, s.text, 1);
  for (const auto& section : prep.probe_plan) {
    for (const auto& q : section.questions) add_sentences(out, q.question, 1);
  }
  return out;
}

}  // namespace norvane::server
