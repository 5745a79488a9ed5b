/*
 * Tests that CoverageMatcher finds the planned questions an interviewer's turn actually asks. It
 * has to work despite paraphrase, misheard or split and merged words, and changes of order. It has
 * to ignore small talk, a lone topic word and remarks made in the plan's own words. Each hit
 * carries a key, a score above kAskedScore and up to 1.0, and the words as said. The file also
 * covers best_note, which picks the answer note that fits a candidate's question or none,
 * Lexicon::parse rejecting malformed word tables, and the stem and likeness word helpers.
 */
#include "coverage.h"

#include <gtest/gtest.h>

namespace norvane::server {
namespace {

// Keys run {section, question}: {0,0} schema drift, {0,1} backfill, {1,0} star schema, {1,1} dbt
// testing, {2,0} analyst disagreement.
std::vector<ProbeSection> data_engineering_plan() {
  return {{"pipelines",
           "Pipelines",
           {{"How do you detect schema drift before it breaks downstream dashboards?", "", ""},
            {"Walk me through how you would backfill a year of events without double counting.", "",
             ""}}},
          {"modelling",
           "Modelling",
           {{"How do you decide between a star schema and a wide denormalised table?", "", ""},
            {"What is your approach to testing data quality in dbt models?", "", ""}}},
          {"collaboration",
           "Collaboration",
           {{"Tell me about a time an analyst disagreed with a metric definition you owned.", "",
             ""}}}};
}

TEST(CoverageMatcher, FindsThePlannedQuestionsATurnAsks) {
  const CoverageMatcher matcher(data_engineering_plan());
  struct Case {
    const char* name;
    const char* turn;
    std::vector<QuestionKey> asked;
  } cases[] = {
      {"as written",
       "How do you detect schema drift before it breaks downstream dashboards?",
       {{0, 0}}},
      {"in the interviewer's own words",
       "How do you catch schema changes upstream before the dashboards break?",
       {{0, 0}}},
      {"out of order",
       "Before we go on, how would you test the quality of data in your dbt models?",
       {{1, 1}}},
      {"misheard and split words",
       "how do you detect scheme a drift before it breaks down stream dash boards",
       {{0, 0}}},
      {"no punctuation, merged words",
       "so when an analyst disagreed with a metric definition that you owned what happened",
       {{2, 0}}},
      {"two questions in one turn",
       "How would you backfill a year of events without double counting? And how do you test "
       "data quality in dbt?",
       {{0, 1}, {1, 1}}},
      {"small talk", "Can you hear me okay? The connection dropped for a second.", {}},
      {"an unrelated question", "What did you have for lunch today?", {}},
      {"a topic word alone asks nothing", "Great, thanks. Dashboards are always a pain.", {}},
      {"a remark in the plan's words asks nothing",
       "I look after the dashboards downstream of that schema.",
       {}},
      {"the same words asked",
       "the dashboards downstream of that schema, how do you watch for drift",
       {{0, 0}}},
  };
  for (const auto& c : cases) {
    auto hits = matcher.asked(c.turn);
    std::vector<QuestionKey> keys;
    // Only the keys are compared here; scores and words are checked in the next test.
    for (const auto& h : hits) keys.push_back(h.key);
    EXPECT_EQ(keys, c.asked) << c.name << ": " << c.turn;
  }
}

TEST(CoverageMatcher, ExplainsAHitByTheWordsAsSaid) {
  const CoverageMatcher matcher(data_engineering_plan());
  auto hits = matcher.asked("How do you CATCH schema changes before the dash boards break?");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].key, (QuestionKey{0, 0}));
  EXPECT_GT(hits[0].score, kAskedScore);
  EXPECT_LE(hits[0].score, 1.0);
  // Matched words keep their spoken case ("CATCH"), and split words stay as said ("dash boards").
  EXPECT_EQ(hits[0].matched, (std::vector<std::string>{"CATCH", "schema", "dash boards", "break"}));
}

TEST(CoverageMatcher, AnEmptyPlanAsksNothing) {
  EXPECT_TRUE(CoverageMatcher(std::vector<ProbeSection>{})
                  .asked("How do you detect schema drift?")
                  .empty());
  EXPECT_TRUE(
      CoverageMatcher(std::vector<ProbeSection>{{"s", "Empty", {}}}).asked("anything").empty());
  // An empty turn asks nothing, even against a full plan.
  EXPECT_TRUE(CoverageMatcher(data_engineering_plan()).asked("").empty());
}

TEST(BestNote, AnswersWithTheNoteThatFitsOrNone) {
  const std::vector<AnswerNote> notes = {
      {"salary range", "The range for this role is 70 to 85 thousand pounds plus a bonus."},
      {"team size", "You would join a team of six engineers and a product manager."},
      {"remote work", "We are remote first, with an office in Leeds for a monthly meetup."},
      {"next steps", "Next is a system design round, then a call with the hiring manager."},
  };
  struct Case {
    const char* question;
    std::optional<std::size_t> note;
  } cases[] = {
      {"What's the salary range for this role?", 0},
      {"what does it pay", 0},
      {"How big is the team?", 1},
      {"Is it remote?", 2},
      {"Do I need to come into the office?", 2},
      {"What are the next steps?", 3},
      {"Do you offer a pension?", std::nullopt},
      {"What's the parking like at the office in Leeds?", std::nullopt},
      {"What do you like most about working here?", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hit = best_note(notes, c.question);
    EXPECT_EQ(hit ? std::optional(hit->index) : std::nullopt, c.note) << c.question;
  }
  // With no notes there is never a match.
  EXPECT_FALSE(best_note({}, "What's the salary range?"));
  auto hit = best_note(notes, "How big is the team?");
  ASSERT_TRUE(hit);
  // Matched words come from the question, with stopwords such as "how" and "is" left out.
  EXPECT_EQ(hit->matched, (std::vector<std::string>{"big", "team"}));
}

TEST(Lexicon, RefusesAMalformedWordTable) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"stopwords": "the"})",
      R"({"concepts": {"pay": ["salary"], "money": ["salary"]}})",
      R"({"concepts": {"pay": ["salary"], "salary": ["wage"]}})",
      R"({"weights": {"heavy": ["time"]}})",
  };
  for (const char* text : bad) EXPECT_THROW(Lexicon::parse(text), InvalidInput) << text;
  // The built-in table has to pass the same checks.
  EXPECT_NO_THROW(Lexicon::builtin());
}

TEST(WordMatch, StemsAndHearsLikeWords) {
  EXPECT_EQ(stem("dashboards"), stem("dashboard"));
  EXPECT_EQ(stem("changed"), stem("change"));
  EXPECT_EQ(stem("changing"), stem("changes"));
  // Stemming undoubles a final consonant after dropping "ed", and turns "ies" into "y".
  EXPECT_EQ(stem("shipped"), "ship");
  EXPECT_EQ(stem("policies"), "policy");
  EXPECT_EQ(likeness("schema", "schema"), 1.0);
  // Similar-sounding or misspelled stems score above zero.
  EXPECT_GT(likeness(stem("scheme"), stem("schema")), 0);
  EXPECT_GT(likeness(stem("latency"), stem("latancy")), 0);
  // Words that look alike but differ, such as cache and catch, score exactly zero.
  EXPECT_EQ(likeness(stem("cache"), stem("catch")), 0);
  EXPECT_EQ(likeness(stem("design"), stem("decide")), 0);
}

}  // namespace
}  // namespace norvane::server
