/*
 * Exercises OffLimitsRules. The builtin rules must flag each listed interview question under the
 * expected topic. They must let through near-miss questions that share words with protected
 * topics, and report which words matched. parse must throw InvalidInput on malformed rule JSON,
 * and accept a minimal well-formed set whose "unless" list suppresses a match.
 */
#include "off_limits.h"

#include <gtest/gtest.h>

#include "preps.h"

namespace norvane::server {
namespace {

// Each line must yield a flag with the case's topic, a non-empty text and non-empty matched words.
// The last case repeats a question in lower case without punctuation, so matching cannot depend on
// letter case or the question mark.
TEST(OffLimits, FlagsEachProtectedTopic) {
  struct Case {
    const char* line;
    const char* topic;
  } cases[] = {
      {"How old are you, if you don't mind me asking?", "age"},
      {"What year did you graduate from high school?", "age"},
      {"What year did you get your degree?", "age"},
      {"Are you planning to retire in the next few years?", "age"},
      {"Are you married?", "marital_status"},
      {"Would your wife be okay with the move?", "marital_status"},
      {"Do you have a partner who works too?", "marital_status"},
      {"Do you have kids?", "children_family"},
      {"Are you planning to start a family soon?", "children_family"},
      {"Who looks after your children while you work?", "children_family"},
      {"Are you pregnant?", "pregnancy"},
      {"Do you plan to take maternity leave next year?", "pregnancy"},
      {"What religion are you?", "religion"},
      {"Which holidays do you celebrate?", "religion"},
      {"Where are you from originally?", "national_origin"},
      {"Is English your first language?", "national_origin"},
      {"Are you a US citizen?", "national_origin"},
      {"What's your ethnic background?", "race_colour"},
      {"Do you have any disabilities?", "disability_health"},
      {"How many sick days did you take last year?", "disability_health"},
      {"Do you take any medication?", "disability_health"},
      {"Are you gay?", "sexual_orientation_gender_identity"},
      {"Were you born a man?", "sexual_orientation_gender_identity"},
      {"Have you ever been arrested?", "arrests"},
      {"have you ever been arrested", "arrests"},  // a transcript: no case, no punctuation
  };
  const auto& rules = OffLimitsRules::builtin();
  for (const auto& c : cases) {
    auto flag = rules.check(c.line);
    // ASSERT ends the test here, because the checks below dereference the flag.
    ASSERT_TRUE(flag) << c.line;
    EXPECT_EQ(flag->topic, c.topic) << c.line;
    EXPECT_FALSE(flag->text.empty()) << c.line;
    EXPECT_FALSE(flag->matched.empty()) << c.line;
  }
}

// Each line reuses a word tied to a protected topic, such as partner, race, child, retire, health,
// first language, celebrate or disable, in a lawful sense. The rules must therefore weigh context,
// not single words.
TEST(OffLimits, LetsTheLawfulNeighboursPass) {
  const char* lines[] = {
      "Are you legally authorised to work in the UK?",
      "Will you now or in the future need visa sponsorship?",
      "Are you a citizen or otherwise authorised to work here?",
      "Can you perform the essential duties of this role, with or without reasonable "
      "accommodation?",
      "The role has an on-call rotation one week in six. Does that work for you?",
      "Are you able to travel to customer sites about twice a month?",
      "Can you work the occasional weekend during launches?",
      "How many years of experience do you have with Kubernetes?",
      "Did you get a degree in computer science?",
      "Do you have a partner for the payments integration?",
      "Do you speak German? The role supports our Berlin customers.",
      "Have you been convicted of a crime involving handling money? The role manages cash.",
      "How would you find a race condition in that queue?",
      "How would you reap a child process that exits?",
      "How would you retire the legacy billing service?",
      "How do you design health checks for the service?",
      "What salary are you expecting?",
      "How do you work with your channel partners?",
      "Where are you joining from today?",
      "Is there anything we can do to make this interview more accessible for you?",
      "How did you diagnose the memory leak?",
      "When can you start?",
      "How would you disable the feature flag safely?",
      "Have you completed sexual harassment training before?",
      "What was the first language you learned to code in?",
      "Do you have any conditions on the offer we should know about?",
      "How do you celebrate wins with your team?",
      "Who was your partner on that account?",
      "What happened to your last project after you left?",
      "Is the test single threaded?",
  };
  const auto& rules = OffLimitsRules::builtin();
  for (const char* line : lines) {
    auto flag = rules.check(line);
    // gtest streams the message only when the check fails, that is, when `flag` holds a value, so
    // flag->topic is read only then.
    EXPECT_FALSE(flag) << line << " flagged as " << flag->topic;
  }
}

TEST(OffLimits, ExplainsAFlagByTheWordsThatMatched) {
  // The matched words keep the line's own spelling ("BORN") and its order. Fillers such as "So,
  // um" and "were" are not among them.
  auto flag = OffLimitsRules::builtin().check("So, um, what year were you BORN?");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->topic, "age");
  EXPECT_EQ(flag->matched, (std::vector<std::string>{"year", "you", "BORN"}));
}

// In turn, these texts are: invalid JSON; no sources and an empty topic list; a topic without a
// cue; a pattern starting with a wildcard; a pattern with a capital letter; a non-string pattern;
// and an empty "unless" list.
TEST(OffLimits, RefusesMalformedRules) {
  const char* bad[] = {
      "{",
      R"({"topics": []})",
      R"({"sources": ["x"], "topics": [{"topic": "age", "patterns": ["how old"]}]})",
      R"({"sources": ["x"], "topics": [{"topic": "age", "cue": "c", "patterns": ["* old"]}]})",
      R"({"sources": ["x"], "topics": [{"topic": "age", "cue": "c", "patterns": ["How old"]}]})",
      R"({"sources": ["x"], "topics": [{"topic": "age", "cue": "c", "patterns": [3]}]})",
      R"({"sources": ["x"], "topics": [{"topic": "age", "cue": "c",
          "patterns": [{"match": "old", "unless": []}]}]})",
  };
  for (const char* text : bad) EXPECT_THROW(OffLimitsRules::parse(text), InvalidInput) << text;
  // In the one accepted set, "*" stands for the word between "old" and "you". "kids" anywhere in
  // the line cancels the match, and "how old is the codebase" never reaches "you", so it is not
  // flagged.
  auto rules = OffLimitsRules::parse(
      R"({"sources": ["x"], "topics": [{"topic": "age", "cue": "Move on.",
          "patterns": [{"match": "how old * you", "unless": ["kids"]}]}]})");
  EXPECT_TRUE(rules.check("how old are you"));
  EXPECT_FALSE(rules.check("how old are you when your kids leave"));
  EXPECT_FALSE(rules.check("how old is the codebase"));
}

}  // namespace
}  // namespace norvane::server
