/*
 * Checks a queue that shares turns among holders: each job is pushed under a holder name, pop
 * hands out the next holder's oldest job, and finished reports that one of that holder's jobs has
 * ended. Every test calls pop, runs the job, then calls finished, so a limited holder can be given
 * its next job.
 */
#include "fair_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::stt {
namespace {

TEST(FairQueue, UsersTakeTurnsAndEachUsersJobsKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pushed;  // "holder/n", in order of arrival
    std::vector<std::string> run;     // in order of running
  } cases[] = {
      {"one user", {"a/1", "a/2", "a/3"}, {"a/1", "a/2", "a/3"}},
      {"a second user is not behind the first's backlog",
       {"a/1", "a/2", "a/3", "a/4", "b/1"},
       {"a/1", "b/1", "a/2", "a/3", "a/4"}},
      {"three users in turns",
       {"a/1", "a/2", "b/1", "b/2", "c/1"},
       {"a/1", "b/1", "c/1", "a/2", "b/2"}},
  };
  for (const auto& c : cases) {
    FairQueue q;
    std::vector<std::string> run;
    // The holder is the letter before the slash, so "a/1" and "a/2" queue under "a".
    for (const auto& p : c.pushed) q.push(p.substr(0, 1), [&run, p] { run.push_back(p); });
    EXPECT_EQ(q.size(), c.pushed.size()) << c.name;
    // pop returns empty once nothing is waiting; size counts waiting jobs, not running ones.
    while (auto taken = q.pop()) {
      taken->job();
      q.finished(taken->holder);
    }
    EXPECT_EQ(run, c.run) << c.name;
    EXPECT_EQ(q.size(), 0u);
  }
}

TEST(FairQueue, AUserWhoseQueueEmptiedJoinsAtTheBack) {
  FairQueue q;
  std::vector<std::string> run;
  auto job = [&run](std::string name) { return [&run, name] { run.push_back(name); }; };
  auto run_next = [&q] {
    auto t = q.pop();
    t->job();
    q.finished(t->holder);
  };
  q.push("a", job("a/1"));
  q.push("b", job("b/1"));
  run_next();               // a/1: a has nothing more waiting
  // Once its queue had emptied, a's new job goes behind b's, which was already waiting.
  q.push("a", job("a/2"));  // a comes back behind b
  q.push("b", job("b/2"));
  for (int i = 0; i < 3; ++i) run_next();
  EXPECT_EQ(run, (std::vector<std::string>{"a/1", "b/1", "a/2", "b/2"}));
}

// With two workers, one user's backlog takes one; the other stays free for a newcomer.
TEST(FairQueue, AUserRunsAtMostItsShareAtOnce) {
  // With a limit of 1 running job per holder, a's other two jobs wait until finished("a"); the one
  // left after the third pop is why size is 1.
  FairQueue q(1);
  for (int i = 0; i < 3; ++i) q.push("a", [] {});
  auto first = q.pop();
  ASSERT_TRUE(first);
  EXPECT_FALSE(q.pop()) << "a runs one already";
  q.push("b", [] {});
  auto second = q.pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->holder, "b");
  q.finished("a");
  auto third = q.pop();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->holder, "a");
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace norvane::stt
