/*
 * Tests the prep import path. preps_from_import and prep_from_json turn JSON into Prep values:
 * they fill in ids, default labels and status, trim names and treat blank optional fields as
 * absent. Each *_json writer and its *_from_stored reader must round-trip. Every refusal must name
 * the faulty field by its path. prep_phrases must give the interviewer bias phrases and the
 * candidate none, and each sample prep must have an opener and a plan.
 */
#include "preps.h"

#include "prep_phrases.h"

#include <gtest/gtest.h>

namespace norvane::server {
namespace {

using nlohmann::json;

// kPrep exercises the defaults: a padded name, an empty company, a second segment without a label,
// and one question as a bare string beside one as an object with a hint.
const json kPrep = {
    {"candidate_name", " Ada Lovelace "},
    {"role_family", "swe_backend"},
    {"company_name", ""},
    {"opener_segments", {{{"label", "Intro"}, {"text", "Hello Ada."}}, {{"text", "Agenda."}}}},
    {"probe_plan",
     {{{"text", "Engines"},
       {"questions",
        {"Why the analytical engine?", {{"question", "And loops?"}, {"hint", "h"}}}}}}}};

// The import accepts three shapes: one prep object, a list of them, or an object whose "preps" key
// holds the list.
TEST(PrepImport, AcceptsOneObjectAListOrAWrappedList) {
  EXPECT_EQ(preps_from_import(kPrep).size(), 1u);
  EXPECT_EQ(preps_from_import(json::array({kPrep, kPrep})).size(), 2u);
  EXPECT_EQ(preps_from_import(json{{"preps", {kPrep}}}).size(), 1u);

  Prep p = preps_from_import(kPrep)[0];
  EXPECT_EQ(p.candidate_name, "Ada Lovelace");
  EXPECT_FALSE(p.company_name) << "blank counts as absent";
  EXPECT_EQ(p.prep_status, "ready");
  ASSERT_EQ(p.opener_segments.size(), 2u);
  // Ids are 1-based positions ("seg2" for the second segment, "sec1" for the first section), and a
  // segment without a label gets "Opener".
  EXPECT_EQ(p.opener_segments[1].id, "seg2");
  EXPECT_EQ(p.opener_segments[1].label, "Opener");
  ASSERT_EQ(p.probe_plan.size(), 1u);
  EXPECT_EQ(p.probe_plan[0].id, "sec1");
  ASSERT_EQ(p.probe_plan[0].questions.size(), 2u);
  EXPECT_EQ(p.probe_plan[0].questions[1].hint, "h");

  // What is stored reads back the same.
  auto opener = opener_segments_from_stored(opener_segments_json(p.opener_segments).dump());
  auto plan = probe_plan_from_stored(probe_plan_json(p.probe_plan).dump());
  EXPECT_EQ(opener_segments_json(opener), opener_segments_json(p.opener_segments));
  EXPECT_EQ(probe_plan_json(plan), probe_plan_json(p.probe_plan));
  EXPECT_FALSE(p.copilot);
  EXPECT_TRUE(p.answers.empty());

  json with_notes = kPrep;
  with_notes["copilot"] = true;
  // The topic is trimmed, but "say" keeps its inner newline and text exactly as given.
  with_notes["answers"] = {
      {{"topic", " Salary "}, {"say", "The band is 95k to 115k.\nPlus equity."}}};
  Prep c = prep_from_json(with_notes, "prep");
  EXPECT_TRUE(c.copilot);
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].topic, "Salary");
  EXPECT_EQ(c.answers[0].say, "The band is 95k to 115k.\nPlus equity.") << "said as written";
  EXPECT_EQ(answers_json(answers_from_stored(answers_json(c.answers).dump())),
            answers_json(c.answers));
}

TEST(PrepImport, RefusalsNameTheFaultyField) {
  // `with` puts the altered prep second in a list after an intact one. Each message must therefore
  // carry the index preps[1], which shows the first prep passed.
  auto with = [](const char* key, json value) {
    json j = kPrep;
    j[key] = std::move(value);
    return json::array({kPrep, j});
  };
  // The size cases sit one past each bound: 201 bytes against a 200-byte topic limit, 2001 against
  // a 2000-byte say limit, and 51 notes against 50.
  struct Case {
    json input;
    const char* detail;
  } cases[] = {
      {json::array(), "preps must not be empty"},
      {json(42), "preps must be a list"},
      {json{{"preps", "x"}}, "preps must be a list"},
      {with("candidate_name", nullptr), "preps[1].candidate_name is required"},
      {with("candidate_name", "  "), "preps[1].candidate_name must not be empty"},
      {with("role_family", 7), "preps[1].role_family must be a string"},
      {with("opener_segments", "hi"), "preps[1].opener_segments must be a list"},
      {with("opener_segments", {{{"label", "x"}}}), "preps[1].opener_segments[0].text is required"},
      {with("probe_plan", {{{"text", "S"}, {"questions", {1}}}}),
       "preps[1].probe_plan[0].questions[0] must be a string or an object"},
      {with("probe_plan", {"S"}), "preps[1].probe_plan[0] must be an object"},
      {with("copilot", "yes"), "preps[1].copilot must be true or false"},
      {with("answers", {{{"topic", "Pay"}}}), "preps[1].answers[0].say is required"},
      {with("answers", {{{"topic", std::string(201, 't')}, {"say", "s"}}}),
       "preps[1].answers[0].topic must be at most 200 bytes"},
      {with("answers", {{{"topic", "t"}, {"say", std::string(2001, 's')}}}),
       "preps[1].answers[0].say must be at most 2000 bytes"},
      {with("answers", json::array_t(51, {{"topic", "t"}, {"say", "s"}})),
       "preps[1].answers must have at most 50 notes"},
  };
  for (auto& c : cases) {
    try {
      preps_from_import(c.input);
      // Reached only when no exception was thrown. An exception other than InvalidInput escapes
      // the catch and fails the test.
      ADD_FAILURE() << "accepted " << c.input.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
  }
}

TEST(PrepPhrases, TheInterviewerGetsTheWholePrepTheCandidateNothing) {
  Prep p = prep_from_json(kPrep, "prep");
  p.company_name = "Analytical Engines Ltd";
  p.role_family = "data_engineer";
  using P = std::vector<stt::BiasPhrase>;
  // Any role other than "interviewer", the empty one included, gets no phrases.
  EXPECT_EQ(prep_phrases(p, "candidate"), P{});
  EXPECT_EQ(prep_phrases(p, ""), P{});
  // Weight 2 goes to the full name, the lower-cased first name and the company. The role family
  // becomes words with weight 1 ("data_engineer" to "data engineer"). Then each opener and
  // question sentence follows at weight 1 with its final punctuation dropped, and hints are never
  // included.
  P all = {{"Ada Lovelace", 2}, {"ada", 2}, {"Analytical Engines Ltd", 2}, {"data engineer", 1}};
  for (const char* s : {"Hello Ada", "Agenda", "Why the analytical engine", "And loops"})
    all.push_back({s, 1});
  EXPECT_EQ(prep_phrases(p, "interviewer"), all) << "one phrase a sentence; no hints";
  p.role_family = "swe_backend";
  // Index 3 is the role phrase. "swe_backend" maps to "backend engineer" rather than having its
  // underscore replaced, so this is a lookup, not a rewrite.
  EXPECT_EQ(prep_phrases(p, "interviewer").at(3).text, "backend engineer");
}

TEST(SamplePreps, EachHasOpenerAndPlan) {
  auto samples = sample_preps();
  // At least two samples must exist, and every section of every plan must hold at least one
  // question.
  ASSERT_GE(samples.size(), 2u);
  for (auto& p : samples) {
    EXPECT_FALSE(p.opener_segments.empty()) << p.candidate_name;
    EXPECT_FALSE(p.probe_plan.empty()) << p.candidate_name;
    for (auto& s : p.probe_plan) EXPECT_FALSE(s.questions.empty()) << p.candidate_name;
  }
}

}  // namespace
}  // namespace norvane::server
