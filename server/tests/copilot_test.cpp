#include "copilot.h"

#include <gtest/gtest.h>

namespace norvane::server {
namespace {

std::vector<ProbeSection> plan() {
  return {{"bg", "Background", {{"Q1?", "i1", "h1"}, {"Q2?", "i2", ""}}},
          {"empty", "Nothing here", {}},
          {"design", "Design", {{"Q3?", "i3", "h3"}}}};
}

const std::vector<CopilotTurn> kFinishedAnswer = {
    {"interviewer", "Tell me about your last project."},
    {"candidate", "I rebuilt our billing pipeline and cut failures by half."}};

TEST(Copilot, WalksThePlanSectionBySectionThenWrapsUp) {
  auto p = plan();
  CopilotState state;  // before the first question
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (int i = 0; i < 5; ++i) {
    Suggestion s = suggest(p, state, kFinishedAnswer, false);
    ASSERT_EQ(s.mode, "ask");
    ASSERT_TRUE(s.ask);
    EXPECT_EQ(s.stream_field, "ask");
    EXPECT_EQ(s.stream_text, s.ask->question);
    seen.emplace_back(s.ask->question, s.ask->section_idx);
    state = s.next;
  }
  std::vector<std::pair<std::string, std::int64_t>> want = {
      {"Q1?", 0},
      {"Q2?", 0},
      {"Q3?", 2},
      {"Before we wrap up, what questions do you have for me?", 3},
      {"Before we wrap up, what questions do you have for me?", 3}};
  EXPECT_EQ(seen, want);

  Ask first = ask_at(p, 0);
  EXPECT_EQ(first.section_label, "Background");
  EXPECT_EQ(first.kind, "section_start");
  EXPECT_EQ(ask_at(p, 1).hint, "i2");  // no hint of its own: the intent stands in
}

TEST(Copilot, FreeCallUsesGeneralQuestions) {
  Suggestion s = suggest({}, {}, kFinishedAnswer, false);
  ASSERT_TRUE(s.ask);
  EXPECT_FALSE(s.ask->question.empty());
  EXPECT_EQ(s.ask->section_idx, 0);
  EXPECT_EQ(question_count({}), 3);
}

TEST(Copilot, ReadsTheMomentUnlessForced) {
  auto p = plan();
  const CopilotState state{0, 0};
  struct Case {
    const char* name;
    std::vector<CopilotTurn> turns;
    const char* mode;
    const char* buddy;
  } cases[] = {
      {"candidate asks the interviewer",
       {{"candidate", "That was it. What does your team work on next quarter?"}},
       "answer",
       "answering"},
      {"candidate is mid-answer",
       {{"candidate", "So we sharded the queue and"}},
       "hold",
       "holding"},
      {"candidate answered very briefly", {{"candidate", "Yes, I did."}}, "nudge", "nudge"},
      {"interviewer spoke last", {{"interviewer", "Tell me more."}}, "hold", "holding"},
      {"nothing said yet", {}, "hold", "holding"},
      {"a finished answer", kFinishedAnswer, "ask", "ready"},
  };
  for (auto& c : cases) {
    Suggestion s = suggest(p, state, c.turns, false);
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_EQ(s.buddy_status, c.buddy) << c.name;
    if (s.mode != "ask") {
      EXPECT_EQ(s.next.ask_cursor, 0) << c.name << ": only an ask moves on";
    }
    if (s.mode == "hold" || s.mode == "nudge") {
      EXPECT_TRUE(s.gate_reason) << c.name;
      EXPECT_TRUE(s.stream_text.empty()) << c.name;
    }
    Suggestion forced = suggest(p, state, c.turns, true);
    EXPECT_EQ(forced.mode, "ask") << c.name;
    EXPECT_EQ(forced.ask->question, "Q2?") << c.name;
  }
}

TEST(Copilot, AnswersMatchWhatWasAsked) {
  Suggestion pay =
      suggest(plan(), {}, {{"candidate", "What is the salary range for this role?"}}, false);
  ASSERT_TRUE(pay.answer);
  EXPECT_NE(pay.answer->say.find("Compensation"), std::string::npos);
  EXPECT_EQ(pay.stream_field, "answer");
  EXPECT_EQ(pay.stream_text, pay.answer->say);
  EXPECT_FALSE(pay.ask) << "the current question stays on screen";

  Suggestion other = suggest(plan(), {}, {{"candidate", "Do you like your job?"}}, false);
  ASSERT_TRUE(other.answer);
  EXPECT_NE(other.answer->say, pay.answer->say);
}

}  // namespace
}  // namespace norvane::server
