#include "speech/reconnect.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = ReconnectPolicy::Clock;

TEST(ReconnectPolicy, ScheduleOfOneOutage) {
  struct Case {
    const char* name;
    std::vector<SpeechFailure> failures;  // after the loss, each at `at` seconds into the outage
    std::vector<int> at;
    // "500" a wait in ms, "500+key" with a key fetched again, "give up"
    std::vector<std::string> steps;
  };
  const auto t = SpeechFailure::transient;
  const auto k = SpeechFailure::refused_key;
  const auto p = SpeechFailure::permanent;
  const Case cases[] = {
      {"waits double from half a second up to thirty",
       {t, t, t, t, t, t, t, t},
       {1, 2, 4, 8, 16, 32, 62, 92},
       {"500", "1000", "2000", "4000", "8000", "16000", "30000", "30000", "30000"}},
      {"a refused key is fetched again, the third refusal in a row gives up",
       {k, k, k},
       {1, 2, 4},
       {"500", "500+key", "500+key", "give up"}},
      {"a transient failure in between starts the key count again",
       {k, k, t, k, k},
       {1, 2, 4, 8, 16},
       {"500", "500+key", "500+key", "1000", "500+key", "500+key"}},
      {"a permanent refusal gives up at once", {t, p}, {1, 2}, {"500", "1000", "give up"}},
      {"five minutes of outage give up", {t, t}, {299, 300}, {"500", "1000", "give up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectPolicy policy;
    const auto start = Clock::time_point{} + seconds(1000);
    const auto text = [](const ReconnectPolicy::Step& s) {
      if (s.give_up) return std::string("give up");
      return std::to_string(s.delay.count()) + (s.refresh_key ? "+key" : "");
    };
    std::vector<std::string> steps{text(policy.lost(start))};
    EXPECT_TRUE(policy.in_outage());
    for (size_t i = 0; i < c.failures.size(); ++i)
      steps.push_back(text(policy.failed(c.failures[i], start + seconds(c.at[i]))));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(ReconnectPolicy, ANewOutageStartsTheScheduleAgain) {
  ReconnectPolicy policy;
  const auto start = Clock::time_point{} + seconds(1000);
  policy.lost(start);
  policy.failed(SpeechFailure::transient, start + seconds(1));
  policy.failed(SpeechFailure::refused_key, start + seconds(2));
  policy.connected(start + seconds(3));
  EXPECT_FALSE(policy.in_outage());
  // Ten minutes later: neither the old tries nor the old start count.
  const auto later = start + seconds(600);
  EXPECT_EQ(policy.lost(later).delay, milliseconds(500));
  const auto step = policy.failed(SpeechFailure::transient, later + seconds(1));
  EXPECT_FALSE(step.give_up);
  EXPECT_EQ(step.delay, milliseconds(1000));
}

TEST(ReconnectPolicy, AConnectionDroppedAtOnceCarriesOnWithTheSchedule) {
  ReconnectPolicy policy;
  const auto start = Clock::time_point{} + seconds(1000);
  policy.lost(start);
  policy.failed(SpeechFailure::transient, start + seconds(1));
  policy.connected(start + seconds(3));
  // Dropped 5 s after it came back: the next wait is the one after the last.
  EXPECT_EQ(policy.lost(start + seconds(8)).delay, milliseconds(2000));
  // Still counted from the first loss: five minutes from it, not from the drop, end it.
  policy.connected(start + seconds(295));
  EXPECT_TRUE(policy.lost(start + seconds(301)).give_up);
}

using Chunk = AudioBacklog::Chunk;

Chunk chunk(uint8_t tag, size_t size = 4) {
  return Chunk(size, tag);
}

std::vector<uint8_t> drain(AudioBacklog& b) {
  std::vector<uint8_t> tags;
  for (Chunk c; b.next(c);) tags.push_back(c.empty() ? 0 : c.front());
  return tags;
}

TEST(AudioBacklog, SendConfirmRewindAndTheBound) {
  struct Case {
    const char* name;
    // digits add a chunk of 4 bytes with that tag; s sends one; c confirms all sent; h confirms
    // the first 6 bytes sent on the connection; r rewinds
    std::string ops;
    std::vector<uint8_t> then_sent;  // what is sent after the ops, in order
    uint64_t dropped;
    size_t bytes;  // held after the ops
  };
  const Case cases[] = {
      {"in order", "123", {1, 2, 3}, 0, 12},
      {"a rewind sends the unconfirmed again, before the unsent", "12ss3r", {1, 2, 3}, 0, 12},
      {"confirmed chunks are gone", "12ssc3r", {3}, 0, 4},
      {"a chunk the confirmed audio only begins stays", "123sssh4r", {2, 3, 4}, 0, 12},
      {"offsets start again with the new connection", "123ssrssh4", {3, 4}, 0, 12},
      {"over the bound the oldest unsent are dropped", "1234567", {3, 4, 5, 6, 7}, 8, 20},
      {"over the bound sent-unconfirmed go first, uncounted",
       "12345sss67r",
       {3, 4, 5, 6, 7},
       0,
       20},
      {"then unsent ones, counted", "12345s678r", {4, 5, 6, 7, 8}, 8, 20},
      {"a rewind after a drop resumes at the oldest kept",
       "12345sssss678r",
       {4, 5, 6, 7, 8},
       0,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioBacklog b(20);
    for (const char op : std::string(c.ops)) {
      Chunk out;
      if (op == 's') {
        ASSERT_TRUE(b.next(out));
      } else if (op == 'c') {
        b.confirm_all();
      } else if (op == 'h') {
        b.confirm_through(6);
      } else if (op == 'r') {
        b.rewind();
      } else {
        b.add(chunk(static_cast<uint8_t>(op - '0')));
      }
    }
    EXPECT_EQ(b.bytes(), c.bytes);
    EXPECT_EQ(b.take_dropped(), c.dropped);
    EXPECT_EQ(b.take_dropped(), 0u);
    EXPECT_EQ(drain(b), c.then_sent);
    EXPECT_FALSE(b.has_unsent());
  }
}

TEST(AudioBacklog, AChunkLargerThanTheBoundIsStillSent) {
  AudioBacklog b(4);
  b.add(chunk(1));
  b.add(chunk(2, 10));
  EXPECT_EQ(b.take_dropped(), 4u);
  EXPECT_EQ(drain(b), std::vector<uint8_t>{2});
}

}  // namespace
}  // namespace norvane
