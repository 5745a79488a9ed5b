#pragma once
// Preps: what the interviewer prepared for one candidate (opener lines to read aloud and a
// probe plan of sections with questions), their JSON form, and the samples a new user gets.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvane::server {

// A request or import that does not have the expected shape; `detail` says where and why.
struct InvalidInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OpenerSegment {
  std::string id, label, text;
};

struct ProbeQuestion {
  std::string question, intent, hint;
};

struct ProbeSection {
  std::string id, text;
  std::vector<ProbeQuestion> questions;
};

// A note of the company's own for a question candidates ask; the copilot says only these.
struct AnswerNote {
  std::string topic, say;
};

struct Prep {
  std::string id;  // empty until stored
  std::string candidate_name;
  std::optional<std::string> role_family, company_name, stage;
  std::string prep_status = "ready";
  std::vector<OpenerSegment> opener_segments;
  std::vector<ProbeSection> probe_plan;
  bool copilot = false;  // live sessions on this prep run the copilot
  std::vector<AnswerNote> answers;
};

// Reads one prep from import JSON; `where` names it in error texts ("preps[2]").
Prep prep_from_json(const nlohmann::json& j, const std::string& where);
// An import file or body: one prep object, a list of them, or {"preps": [...]}.
std::vector<Prep> preps_from_import(const nlohmann::json& j);

nlohmann::json opener_segments_json(const std::vector<OpenerSegment>& v);
nlohmann::json probe_plan_json(const std::vector<ProbeSection>& v);
nlohmann::json answers_json(const std::vector<AnswerNote>& v);
std::vector<OpenerSegment> opener_segments_from_stored(const std::string& text);
std::vector<ProbeSection> probe_plan_from_stored(const std::string& text);
std::vector<AnswerNote> answers_from_stored(const std::string& text);

std::vector<Prep> sample_preps();

}  // namespace norvane::server
