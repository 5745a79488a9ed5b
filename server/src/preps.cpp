/*
 * Converts preps between JSON and Prep in three forms. prep_from_json and preps_from_import
 * validate supplied JSON and throw InvalidInput with a path such as
 * "preps[2].probe_plan[0].questions[1]". The *_json functions write the stored form of each list,
 * and the *_from_stored functions read that form back, expecting every member it writes. Supplied
 * text is trimmed, and an empty optional text counts as absent. sample_preps builds three
 * demonstration preps in code.
 */
#include "preps.h"

#include "text.h"

namespace norvane::server {
namespace {

using nlohmann::json;

// A JSON null is treated as a missing key, so every caller gives null and absence the same
// meaning.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Trims before the emptiness test, so a value of only spaces is refused just like an empty one.
std::string required_text(const json& obj, const char* key, const std::string& where) {
  const json* v = member(obj, key);
  if (!v) throw InvalidInput(where + "." + key + " is required");
  if (!v->is_string()) throw InvalidInput(where + "." + key + " must be a string");
  std::string s = trim(v->get<std::string>());
  if (s.empty()) throw InvalidInput(where + "." + key + " must not be empty");
  return s;
}

// Unlike required_text, a blank string becomes nullopt rather than an error; a non-string still
// throws.
std::optional<std::string> optional_text(const json& obj, const char* key,
                                         const std::string& where) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw InvalidInput(where + "." + key + " must be a string");
  std::string s = trim(v->get<std::string>());
  if (s.empty()) return std::nullopt;
  return s;
}

// An absent or null list reads as the shared static empty array, so the returned reference stays
// valid and optional lists need no separate check.
const json& list_member(const json& obj, const char* key, const std::string& where) {
  static const json empty = json::array();
  const json* v = member(obj, key);
  if (!v) return empty;
  if (!v->is_array()) throw InvalidInput(where + "." + key + " must be a list");
  return *v;
}

// Calls f(item, its place for error texts, its index) for each entry of a list of objects.
template <typename F>
void for_each_object(const json& obj, const char* key, const std::string& where, F f) {
  // at names each entry in errors: where "prep" and key "answers" give "prep.answers[0]".
  const json& list = list_member(obj, key, where);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string at = where + "." + key + "[" + std::to_string(i) + "]";
    if (!list[i].is_object()) throw InvalidInput(at + " must be an object");
    f(list[i], at, i);
  }
}

// A question may be a bare string, which gets an empty intent and hint, or an object whose
// question is required.
ProbeQuestion question_from_json(const json& q, const std::string& where) {
  if (q.is_string()) {
    std::string s = trim(q.get<std::string>());
    if (s.empty()) throw InvalidInput(where + " must not be empty");
    return {s, "", ""};
  }
  if (!q.is_object()) throw InvalidInput(where + " must be a string or an object");
  return {required_text(q, "question", where), optional_text(q, "intent", where).value_or(""),
          optional_text(q, "hint", where).value_or("")};
}

// Notes are said word for word, so they keep their own line breaks; only their size is bounded.
constexpr std::size_t kMaxNotes = 50, kMaxNoteTopic = 200, kMaxNoteSay = 2000;

// Takes s by value and returns it, so the check can wrap a required_text call inline; the limit
// counts bytes, not characters.
std::string bounded(std::string s, std::size_t max, const std::string& where) {
  if (s.size() > max) {
    throw InvalidInput(where + " must be at most " + std::to_string(max) + " bytes");
  }
  return s;
}

}  // namespace

// Fields are read in a fixed order and the first problem throws, so one call reports one error;
// where prefixes every message.
Prep prep_from_json(const json& j, const std::string& where) {
  if (!j.is_object()) throw InvalidInput(where + " must be an object");
  Prep p;
  p.candidate_name = required_text(j, "candidate_name", where);
  p.role_family = optional_text(j, "role_family", where);
  p.company_name = optional_text(j, "company_name", where);
  p.stage = optional_text(j, "stage", where);
  // An absent, null or blank prep_status becomes "ready".
  p.prep_status = optional_text(j, "prep_status", where).value_or("ready");

  // Missing ids and labels are filled in by position, counted from one: the third segment without
  // an id gets "seg3". Only text is required.
  for_each_object(j, "opener_segments", where, [&](const json& o, const std::string& at, size_t i) {
    p.opener_segments.push_back({optional_text(o, "id", at).value_or("seg" + std::to_string(i + 1)),
                                 optional_text(o, "label", at).value_or("Opener"),
                                 required_text(o, "text", at)});
  });
  // Each section needs its text; an absent questions list leaves the section with no questions.
  for_each_object(j, "probe_plan", where, [&](const json& o, const std::string& at, size_t i) {
    ProbeSection s{optional_text(o, "id", at).value_or("sec" + std::to_string(i + 1)),
                   required_text(o, "text", at),
                   {}};
    const json& qs = list_member(o, "questions", at);
    for (size_t k = 0; k < qs.size(); ++k) {
      s.questions.push_back(
          question_from_json(qs[k], at + ".questions[" + std::to_string(k) + "]"));
    }
    p.probe_plan.push_back(std::move(s));
  });
  // copilot keeps Prep's default unless it is given; null counts as not given, while a string such
  // as "true" is refused.
  if (const json* c = member(j, "copilot")) {
    if (!c->is_boolean()) throw InvalidInput(where + ".copilot must be true or false");
    p.copilot = c->get<bool>();
  }
  // The count is checked before any note is read, so 51 notes fail on the count even when one of
  // them is also malformed.
  if (list_member(j, "answers", where).size() > kMaxNotes) {
    throw InvalidInput(where + ".answers must have at most " + std::to_string(kMaxNotes) +
                       " notes");
  }
  for_each_object(j, "answers", where, [&](const json& o, const std::string& at, size_t) {
    // required_text trims each field before bounded measures it, so surrounding spaces do not
    // count toward the limits.
    p.answers.push_back({bounded(required_text(o, "topic", at), kMaxNoteTopic, at + ".topic"),
                         bounded(required_text(o, "say", at), kMaxNoteSay, at + ".say")});
  });
  return p;
}

// Accepts three shapes: an object with "preps", a bare list, or a single prep object. A single
// prep is named "prep" in errors, and list items "preps[i]".
std::vector<Prep> preps_from_import(const json& j) {
  const json* list = &j;
  if (j.is_object() && j.contains("preps"))
    list = &j["preps"];
  else if (j.is_object())
    return {prep_from_json(j, "prep")};
  // A scalar at the top, or a "preps" that is not an array (null included), ends here; an empty
  // list is refused, unlike the optional lists inside a prep.
  if (!list->is_array()) throw InvalidInput("preps must be a list");
  if (list->empty()) throw InvalidInput("preps must not be empty");
  std::vector<Prep> out;
  for (size_t i = 0; i < list->size(); ++i) {
    out.push_back(prep_from_json((*list)[i], "preps[" + std::to_string(i) + "]"));
  }
  return out;
}

// The stored form writes every member, empty intent and hint included, which the *_from_stored
// readers need because they use at().
json opener_segments_json(const std::vector<OpenerSegment>& v) {
  json out = json::array();
  for (auto& s : v) out.push_back({{"id", s.id}, {"label", s.label}, {"text", s.text}});
  return out;
}

json probe_plan_json(const std::vector<ProbeSection>& v) {
  json out = json::array();
  for (auto& s : v) {
    json qs = json::array();
    for (auto& q : s.questions) {
      qs.push_back({{"question", q.question}, {"intent", q.intent}, {"hint", q.hint}});
    }
    out.push_back({{"id", s.id}, {"text", s.text}, {"questions", qs}});
  }
  return out;
}

json answers_json(const std::vector<AnswerNote>& v) {
  json out = json::array();
  for (auto& n : v) out.push_back({{"topic", n.topic}, {"say", n.say}});
  return out;
}

// Reads text written by answers_json; on text of any other shape, json::parse and at() throw
// nlohmann exceptions rather than InvalidInput.
std::vector<AnswerNote> answers_from_stored(const std::string& text) {
  std::vector<AnswerNote> out;
  for (auto& n : json::parse(text)) {
    out.push_back({n.at("topic").get<std::string>(), n.at("say").get<std::string>()});
  }
  return out;
}

std::vector<OpenerSegment> opener_segments_from_stored(const std::string& text) {
  std::vector<OpenerSegment> out;
  for (auto& s : json::parse(text)) {
    out.push_back({s.at("id").get<std::string>(), s.at("label").get<std::string>(),
                   s.at("text").get<std::string>()});
  }
  return out;
}

// Mirrors probe_plan_json: each section needs its questions, and each question its intent and
// hint, even when they are empty.
std::vector<ProbeSection> probe_plan_from_stored(const std::string& text) {
  std::vector<ProbeSection> out;
  for (auto& s : json::parse(text)) {
    ProbeSection sec{s.at("id").get<std::string>(), s.at("text").get<std::string>(), {}};
    for (auto& q : s.at("questions")) {
      sec.questions.push_back({q.at("question").get<std::string>(),
                               q.at("intent").get<std::string>(), q.at("hint").get<std::string>()});
    }
    out.push_back(std::move(sec));
  }
  return out;
}

// Built in code rather than through prep_from_json, so these texts are neither trimmed nor
// bounded. Only the second prep turns copilot on. The third has no company and no answers, its
// status is "draft", and its one question has an empty hint.
std::vector<Prep> sample_preps() {
  Prep backend;
  backend.candidate_name = "Maya Chen";
  backend.role_family = "swe_backend";
  backend.company_name = "Northwind Labs";
  backend.stage = "Technical screen";
  backend.opener_segments = {
      {"intro", "Intro",
       "Hi Maya, thanks for making the time today. I lead the platform team at Northwind Labs."},
      {"agenda", "Agenda",
       "We have about forty five minutes: your background first, then a system design "
       "discussion, and time for your questions at the end."}};
  backend.probe_plan = {
      {"background",
       "Background",
       {{"Walk me through the backend system you are proudest of building.", "Ownership and depth",
         "Listen for what she decided herself versus the team."},
        {"What was the hardest production incident you handled, and what changed afterwards?",
         "Operational maturity", "Ask for the follow-up actions, not only the fix."}}},
      {"design",
       "System design",
       {{"How would you design a rate limiter shared by several API servers?", "Distributed state",
         "Good answers mention consistency and what happens on failure."},
        {"Where would you put caching in that design, and how would you invalidate it?",
         "Trade-offs", "Probe stale reads and thundering herds."}}},
      {"collaboration",
       "Collaboration",
       {{"Tell me about a time you disagreed with a technical decision.", "Conflict handling",
         "Look for how it was resolved, not who was right."}}}};
  // Sample notes: a user replaces them with what their company really says.
  backend.answers = {
      {"What the team works on",
       "You would join the platform team: six engineers who own the API gateway, billing and the "
       "event pipeline."},
      {"Next steps",
       "Next is a system design conversation with two engineers; we reply within a week of it."}};

  Prep pm;
  pm.candidate_name = "Jonas Weber";
  pm.role_family = "pm";
  pm.company_name = "Harbor Health";
  pm.stage = "Hiring manager";
  pm.copilot = true;
  pm.opener_segments = {
      {"intro", "Intro", "Hi Jonas, great to meet you. I run product for our patient apps."}};
  pm.probe_plan = {{"product-sense",
                    "Product sense",
                    {{"Which product do you use every day that you would change, and how?",
                      "Product judgement", "Push for the user problem before the solution."}}},
                   {"execution",
                    "Execution",
                    {{"Tell me about a launch that slipped. What did you do when it did?",
                      "Prioritisation", "Listen for the trade-off he made and who he told."}}}};
  pm.answers = {
      {"Salary range", "The band for this role is 95,000 to 115,000 euros, with equity on top."},
      {"Remote work", "The product team is remote-first and meets in Berlin once a quarter."}};

  Prep behavioral;
  behavioral.candidate_name = "Priya Nair";
  behavioral.role_family = "behavioral";
  behavioral.stage = "Culture conversation";
  behavioral.prep_status = "draft";
  behavioral.opener_segments = {{"intro", "Intro",
                                 "Hi Priya, thanks for joining. This is an informal conversation "
                                 "about how you like to work."}};
  behavioral.probe_plan = {
      {"motivation", "Motivation", {{"What made you apply for this role now?", "Motivation", ""}}}};

  return {backend, pm, behavioral};
}

}  // namespace norvane::server
