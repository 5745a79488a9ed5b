/*
 * Tests how the interview copilot chooses what to show and what the call report records. suggest()
 * looks at the plan, the company's answer notes, a cursor moved only by Next (force) and the turns
 * so far. It returns one of the modes hold, nudge, ask or answer, along with the text to stream
 * and a talk-share reading. The Call builder numbers turns from 1 and lays them end to end in
 * time. The interviewer's turns carry which planned questions they asked and any off-limits flag.
 * call_report() then sums up the same turns.
 */
#include "copilot.h"

#include <gtest/gtest.h>

#include "report.h"

namespace norvane::server {
namespace {

// Question keys are {section, question}. The empty middle section holds no keys, so the questions
// are Q1 {0,0}, Q2 {0,1} and Q3 {2,0}.
std::vector<ProbeSection> plan() {
  return {{"bg", "Background", {{"Q1?", "i1", "h1"}, {"Q2?", "i2", ""}}},
          {"empty", "Nothing here", {}},
          {"design", "Design", {{"Q3?", "i3", "h3"}}}};
}

// Offered once every planned question has been asked, with section_idx 3, one past the last
// section.
const std::string kWrapUp = "Before we wrap up, what questions do you have for me?";

// Turns build a call: the interviewer's carry what the copilot read in them.
struct Call {
  std::vector<CopilotTurn> turns;
  // Start time of the next turn; each say() advances it by that turn's duration.
  std::int64_t at_ms = 1'000'000;

  Call& say(std::string role, std::string text, std::int64_t ms = 4000, TurnReading r = {}) {
    // The sequence number is the turn's position plus one, so the first turn is 1.
    turns.push_back({static_cast<std::int64_t>(turns.size() + 1), std::move(role), std::move(text),
                     at_ms, ms, std::move(r)});
    at_ms += ms;
    return *this;
  }
  Call& ask(std::string text, std::vector<QuestionKey> keys, std::int64_t ms = 4000) {
    TurnReading r;
    // Each key is marked as asked with score 0.8.
    for (auto k : keys) r.asks.push_back({k, 0.8, {"word"}});
    return say("interviewer", std::move(text), ms, std::move(r));
  }
  Call& flagged(std::string text, std::string topic) {
    TurnReading r;
    // The cue text is "Cue for <topic>", which the nudge tests expect back word for word.
    r.flag = OffLimitsFlag{topic, "Cue for " + topic, {"word"}};
    return say("interviewer", std::move(text), 3000, std::move(r));
  }
};

// cursor is the ask_cursor a previous suggestion returned; force stands for the Next button.
Suggestion run(const Call& call, std::int64_t cursor = 0, bool force = false,
               const std::vector<AnswerNote>& notes = {}) {
  auto p = plan();
  return suggest({p, notes, cursor, call.turns}, force);
}

const char* kLongAnswer = "I rebuilt our billing pipeline and cut failures by half in a quarter.";

TEST(Copilot, PointsAtTheFirstQuestionNotYetAskedWhateverTheOrder) {
  struct Case {
    const char* name;
    std::vector<QuestionKey> asked;
    std::int64_t cursor;
    std::string question;
    std::int64_t section_idx;
  } cases[] = {
      {"nothing asked", {}, 0, "Q1?", 0},
      {"the first asked", {{0, 0}}, 0, "Q2?", 0},
      {"asked out of order", {{2, 0}}, 0, "Q1?", 0},
      {"the whole first section", {{0, 0}, {0, 1}}, 0, "Q3?", 2},
      {"Next passed Q1 over, then Q2 and Q3 asked", {{0, 1}, {2, 0}}, 1, "Q1?", 0},
      {"everything asked", {{0, 0}, {0, 1}, {2, 0}}, 0, kWrapUp, 3},
  };
  for (auto& c : cases) {
    Call call;
    if (!c.asked.empty()) call.ask("(asked)", c.asked);
    call.say("candidate", kLongAnswer);
    Suggestion s = run(call, c.cursor);
    ASSERT_EQ(s.mode, "ask") << c.name;
    EXPECT_EQ(s.ask->question, c.question) << c.name;
    EXPECT_EQ(s.section_idx, c.section_idx) << c.name;
    // In ask mode the streamed text is the question itself.
    EXPECT_EQ(s.stream_text, s.ask->question) << c.name;
    EXPECT_EQ(s.covered.size(), c.asked.size()) << c.name;
    EXPECT_EQ(s.ask_cursor, c.cursor) << c.name << ": only Next moves the copilot";
  }
}

TEST(Copilot, NextPassesOverWhatIsShownAndNeverOffersAnAskedQuestion) {
  Call call;
  call.ask("(asked Q2)", {{0, 1}}).say("candidate", kLongAnswer);
  Suggestion shown = run(call, 0);
  EXPECT_EQ(shown.ask->question, "Q1?");
  EXPECT_EQ(run(call, 0).ask->question, "Q1?") << "a repeated request moves nothing";

  // Next from cursor 0 passes over the shown Q1 and the asked Q2, landing on Q3 at flat index 2.
  Suggestion next = run(call, 0, true);
  EXPECT_EQ(next.mode, "ask");
  EXPECT_EQ(next.ask->question, "Q3?") << "Q2 was asked already";
  EXPECT_EQ(next.ask_cursor, 2);
  // From cursor 2 with force, the search wraps round to Q1, the question that was passed over.
  EXPECT_EQ(run(call, next.ask_cursor, true).ask->question, "Q1?") << "round to what was passed";

  Call all;
  all.ask("(asked all)", {{0, 0}, {0, 1}, {2, 0}});
  EXPECT_EQ(run(all, 0, true).ask->question, kWrapUp);
  // Once everything is asked, the cursor makes no difference.
  EXPECT_EQ(run(all, 3, true).ask->question, kWrapUp);
}

TEST(Copilot, ReadsTheMoment) {
  struct Case {
    const char* name;
    Call call;
    const char* mode;
    const char* buddy;
    std::optional<std::string> nudge;
  } cases[] = {
      {"nothing said yet", Call{}, "hold", "holding", {}},
      {"interviewer spoke last", Call{}.say("interviewer", "Tell me more."), "hold", "holding", {}},
      {"candidate mid-answer",
       Call{}.ask("Q1 in words", {{0, 0}}).say("candidate", "So we sharded the queue and"),
       "hold",
       "holding",
       {}},
      {"brief answer to a planned question",
       Call{}.ask("Q1 in words", {{0, 0}}).say("candidate", "Yes, I did."), "nudge", "nudge",
       std::string(kShortAnswerNudge)},
      {"brief reply to small talk",
       Call{}.say("interviewer", "Shall we get started?").say("candidate", "Sounds good."),
       "ask",
       "ready",
       {}},
      {"candidate asks the interviewer",
       Call{}.say("candidate", "That was it. What does your team work on next quarter?"),
       "answer",
       "answering",
       {}},
      {"a finished answer",
       Call{}.ask("Q1 in words", {{0, 0}}).say("candidate", kLongAnswer),
       "ask",
       "ready",
       {}},
      {"a reply to an off-limits question",
       Call{}
           .flagged("Are you married? Do you have kids?", "family")
           .say("candidate", "Yes, two kids."),
       "nudge", "nudge", std::string("Cue for family")},
      {"the candidate asks back after an off-limits question",
       Call{}.flagged("Are you married?", "family").say("candidate", "Why, are you?"), "answer",
       "answering", std::string("Cue for family")},
      {"the off-limits question itself", Call{}.flagged("How old are you?", "age"), "nudge",
       "nudge", std::string("Cue for age")},
      {"the talk moved on after an off-limits question",
       Call{}
           .flagged("Where were you born?", "origin")
           .say("candidate", "Lyon.")
           .ask("Q1 in words", {{0, 0}})
           .say("candidate", "Yes."),
       "nudge", "nudge", std::string(kShortAnswerNudge)},
  };
  for (auto& c : cases) {
    Suggestion s = run(c.call);
    EXPECT_EQ(s.mode, c.mode) << c.name;
    EXPECT_EQ(s.buddy_status, c.buddy) << c.name;
    EXPECT_EQ(s.nudge ? std::optional(s.nudge->text) : std::nullopt, c.nudge) << c.name;
    // A held or nudged suggestion gives its reason and streams no text.
    if (s.mode == "hold" || s.mode == "nudge") {
      EXPECT_TRUE(s.gate_reason) << c.name;
      EXPECT_TRUE(s.stream_text.empty()) << c.name;
    }
    // Next always yields a question, whatever the moment.
    Suggestion forced = run(c.call, 0, true);
    EXPECT_EQ(forced.mode, "ask") << c.name;
  }
  Suggestion off = run(Call{}.flagged("Do you go to church?", "religion").say("candidate", "No."));
  ASSERT_TRUE(off.nudge);
  EXPECT_EQ(off.nudge->topic, "religion") << "the panel names what crossed the line";
  // Even under Next, an off-limits cue still shows and names its topic.
  EXPECT_EQ(run(Call{}.flagged("Do you go to church?", "religion"), 0, true).nudge->topic,
            "religion")
      << "Next still carries the cue";
}

TEST(Copilot, AnswersOnlyWithTheCompanysOwnNotes) {
  const std::vector<AnswerNote> notes = {
      {"Salary range", "The band for this role is 95 to 115 thousand euros, plus equity."},
      {"Remote work", "We are remote-first with one team week in Lisbon each quarter."}};
  Call pay;
  pay.say("candidate", "What's the salary range for this role?");
  Suggestion s = run(pay, 0, false, notes);
  ASSERT_EQ(s.mode, "answer");
  // The note's text is used unchanged, with no rewording.
  EXPECT_EQ(s.answer->say, notes[0].say) << "word for word";
  EXPECT_EQ(s.stream_field, "answer");
  EXPECT_EQ(s.stream_text, notes[0].say);
  EXPECT_FALSE(s.ask) << "the current question stays on screen";

  // Runs the case twice: once with notes that do not fit, and once with no notes at all (nullptr).
  for (auto* notes_given : {&notes, static_cast<const std::vector<AnswerNote>*>(nullptr)}) {
    Call other;
    other.say("candidate", "Do you have a dog at the office?");
    Suggestion none = run(other, 0, false, notes_given ? *notes_given : std::vector<AnswerNote>{});
    ASSERT_EQ(none.mode, "answer");
    // With no fitting note the answer is empty and only the hint is given.
    EXPECT_EQ(none.answer->say, "") << "nothing is made up";
    EXPECT_EQ(none.answer->hint, kNoNoteHint);
    EXPECT_TRUE(none.stream_text.empty());
  }
}

TEST(Copilot, HandsTheTalkOverWhenTheInterviewerHoldsIt) {
  const std::int64_t min = 60'000;
  struct Case {
    const char* name;
    Call call;
    bool nudged;
  } cases[] = {
      {"4 of 5 minutes",
       Call{}.say("interviewer", "...", 4 * min).say("candidate", kLongAnswer, min), true},
      {"too little said to judge",
       Call{}.say("interviewer", "...", 70'000).say("candidate", kLongAnswer, 10'000), false},
      {"an even split",
       Call{}.say("interviewer", "...", 3 * min).say("candidate", kLongAnswer, 3 * min), false},
      {"a long speech more than 5 minutes ago",
       Call{}
           .say("interviewer", "...", 10 * min)
           .say("candidate", "...", 3 * min)
           .say("interviewer", "...", min)
           .say("candidate", kLongAnswer, min),
       false},
  };
  for (auto& c : cases) {
    Suggestion s = run(c.call);
    EXPECT_EQ(s.mode == "nudge" && s.nudge && s.nudge->text == kTalkNudge, c.nudged) << c.name;
    ASSERT_TRUE(s.talk.interviewer_share()) << c.name;
    // Only talk inside the window is counted.
    EXPECT_LE(s.talk.interviewer_ms + s.talk.candidate_ms, kTalkWindowMs) << c.name;
  }
  // Without measured audio the words give the length: 150 a minute.
  CopilotTurn unmeasured{1, "interviewer", "one two three four five", 0, std::nullopt, {}};
  // Five words at 150 words a minute take 5/150 of a minute, which is 2000 ms.
  EXPECT_EQ(spoken_ms(unmeasured), 2000);
}

TEST(CallReport, CoverageTalkFlagsAndTheCandidatesQuestions) {
  const std::vector<AnswerNote> notes = {
      {"Salary range", "The band for this role is 95 to 115 thousand euros, plus equity."}};
  Call call;
  call.ask("Q3 in words", {{2, 0}}, 5000)
      .say("candidate", "First part of the answer.", 20'000)
      .say("candidate", "Second part.", 10'000)
      .ask("Q3 again and Q1", {{2, 0}, {0, 0}}, 5000)
      .say("candidate", "Sure.", 1000)
      .flagged("How old are you?", "age")
      .say("candidate", "What's the salary range for this role?", 3000)
      .say("candidate", "And do you have a dog at the office?", 3000);
  // Turns 1 to 8: the interviewer speaks in 1, 4 and 6, the candidate in 2, 3, 5, 7 and 8.
  CallReport r = call_report(plan(), notes, call.turns);

  // There is one entry per planned question, not per section, so the empty section adds none.
  ASSERT_EQ(r.coverage.size(), 3u);
  EXPECT_TRUE(r.coverage[0].asked);
  EXPECT_EQ(r.coverage[0].turn_seq, 4);
  EXPECT_FALSE(r.coverage[1].asked);
  EXPECT_EQ(r.coverage[1].turn_seq, std::nullopt);
  EXPECT_EQ(r.coverage[2].turn_seq, 1) << "the first turn that asked it";
  // The excerpt joins the candidate's consecutive turns that follow turn 1.
  EXPECT_EQ(r.coverage[2].answer_excerpt, "First part of the answer. Second part.");
  EXPECT_EQ(r.coverage[2].section_label, "Design");

  // Interviewer 5000 + 5000 + 3000 = 13000; candidate 20000 + 10000 + 1000 + 3000 + 3000 = 37000.
  EXPECT_EQ(r.talk.total.interviewer_ms, 13'000);
  EXPECT_EQ(r.talk.total.candidate_ms, 37'000);
  // Turns 2 and 3 run back to back from the candidate, 20000 + 10000 = 30000.
  EXPECT_EQ(r.talk.longest_monologue_ms, 30'000);
  EXPECT_EQ(r.talk.longest_monologue_role, "candidate");

  ASSERT_EQ(r.flags.size(), 1u);
  EXPECT_EQ(r.flags[0].turn_seq, 6);
  EXPECT_EQ(r.flags[0].topic, "age");

  // Turns 7 and 8 are the candidate's questions; only the salary one matches a note.
  ASSERT_EQ(r.candidate_questions.size(), 2u);
  EXPECT_EQ(r.candidate_questions[0].note_topic, "Salary range");
  EXPECT_EQ(r.candidate_questions[1].note_topic, std::nullopt);

  auto j = report_json(r);
  EXPECT_EQ(j["coverage"][1]["turn_seq"], nullptr);
  // 13000 / (13000 + 37000) = 0.26.
  EXPECT_NEAR(j["talk"]["interviewer_share"].get<double>(), 0.26, 1e-9);
}

TEST(CallReport, ALongReplyIsCutAtAWord) {
  Call call;
  call.ask("Q1", {{0, 0}});
  std::string reply;
  for (int i = 0; i < 100; ++i) reply += "word" + std::to_string(i) + " ";
  call.say("candidate", reply);
  auto excerpt = *call_report(plan(), {}, call.turns).coverage[0].answer_excerpt;
  EXPECT_LE(excerpt.size(), 245u);
  // The ellipsis "…" is three bytes in UTF-8, hence the size minus 3.
  EXPECT_EQ(excerpt.substr(excerpt.size() - 3), "…");
  // What comes before the ellipsis is the start of the reply, unchanged.
  EXPECT_EQ(reply.find(excerpt.substr(0, excerpt.size() - 3)), 0u);
}

}  // namespace
}  // namespace norvane::server
