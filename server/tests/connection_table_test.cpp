/*
 * Tests the connection table's admission and eviction rules, its release and close behaviour, the
 * log limiter and the open-files limit. The table takes a total limit, a per-address limit and
 * addresses exempt from the per-address one. When a limit is reached, a newcomer gets in only by
 * pushing out an idle connection, or else the one reading since the earliest time. A connection
 * with no read under way is never pushed out.
 */
#include "connection_table.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace norvane::net {
namespace {

// The test's view of a held connection: mid-read since a given time, idle, or served (neither idle
// nor reading, shown by reading_since 0).
enum class State { kReading, kIdle, kServed };

// The start time is kept only for kReading, so any other state leaves reading_since at 0.
std::shared_ptr<Tracked> held(const std::string& address, State state, std::int64_t since) {
  auto c = std::make_shared<Tracked>(address);
  c->idle = state == State::kIdle;
  c->reading_since = state == State::kReading ? since : 0;
  return c;
}

TEST(ConnectionTable, MakesRoomOrRefusesAtEachLimit) {
  struct Held {
    const char* address;
    State state;
    std::int64_t since;
  };
  struct Case {
    const char* name;
    std::vector<Held> open;  // the table holds these (total 3, 2 per address)
    const char* newcomer;
    bool admitted;
    int evicted;  // index into open, -1 for none
  } cases[] = {
      {"room left", {{"a", State::kServed, 0}}, "a", true, -1},
      {"full: an idle one goes first",
       {{"a", State::kReading, 1}, {"b", State::kIdle, 0}, {"c", State::kServed, 0}},
       "d",
       true,
       1},
      {"full: else the slowest reader",
       {{"a", State::kReading, 5}, {"b", State::kReading, 2}, {"c", State::kServed, 0}},
       "d",
       true,
       1},
      {"full and every one served: refused",
       {{"a", State::kServed, 0}, {"b", State::kServed, 0}, {"c", State::kServed, 0}},
       "d",
       false,
       -1},
      {"its address full: only its own make room",
       {{"a", State::kServed, 0}, {"a", State::kReading, 9}, {"b", State::kReading, 1}},
       "a",
       true,
       1},
      {"its address full of served ones: refused though others read",
       {{"a", State::kServed, 0}, {"a", State::kServed, 0}, {"b", State::kIdle, 0}},
       "a",
       false,
       -1},
      {"a trusted proxy is not held to the per-address limit",
       {{"p", State::kServed, 0}, {"p", State::kServed, 0}},
       "p",
       true,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Total limit 3 and per-address limit 2, with "p" exempt from the per-address limit.
    ConnectionTable table(3, 2, {"p"});
    std::vector<std::shared_ptr<Tracked>> open;
    for (const auto& h : c.open) {
      // Each entry is admitted as served and given its case state only afterwards, so the setup
      // admits see nothing to evict and the states matter only for the newcomer.
      open.push_back(held(h.address, State::kServed, 0));
      ASSERT_TRUE(table.admit(open.back()).admitted);
      open.back()->idle = h.state == State::kIdle;
      open.back()->reading_since = h.state == State::kReading ? h.since : 0;
    }
    auto newcomer = std::make_shared<Tracked>(c.newcomer);
    const auto a = table.admit(newcomer);
    EXPECT_EQ(a.admitted, c.admitted);
    EXPECT_EQ(a.evicted, c.evicted < 0 ? nullptr : open[static_cast<std::size_t>(c.evicted)]);
    // The size follows admissions minus evictions: in the idle case, 3 held + 1 admitted - 1
    // evicted = 3.
    EXPECT_EQ(table.size(), c.open.size() + (a.admitted ? 1u : 0u) - (a.evicted ? 1u : 0u));
  }
}

TEST(ConnectionTable, ReleasedAndEvictedConnectionsFreeTheirPlaceOnce) {
  ConnectionTable table(2, 2);
  auto first = held("a", State::kServed, 0);
  auto second = held("a", State::kServed, 0);
  ASSERT_TRUE(table.admit(first).admitted);
  ASSERT_TRUE(table.admit(second).admitted);
  // Only second is set back to not reading after admission, so first is the one the third can push
  // out, as the all-served refusal above requires.
  second->reading_since = 0;
  auto third = held("a", State::kServed, 0);
  ASSERT_EQ(table.admit(third).evicted, first);
  third->reading_since = 0;
  // The evicted one's listener releases it later: that frees nothing more.
  table.release(*first);
  // The released connection had already lost its place when evicted, so the size stays at 2.
  EXPECT_EQ(table.size(), 2u);
  auto fourth = held("a", State::kServed, 0);
  // Both held connections for "a" are served, so the per-address limit refuses fourth.
  EXPECT_FALSE(table.admit(fourth).admitted);
  table.release(*second);
  EXPECT_TRUE(table.admit(fourth).admitted);
  // Once closed, nothing more gets in and the open ones are handed back.
  EXPECT_EQ(table.close_all().size(), 2u);
  table.release(*third);
  auto fifth = held("b", State::kServed, 0);
  // After close_all even a new address is refused.
  EXPECT_FALSE(table.admit(fifth).admitted);
}

TEST(LogLimiter, OneLineASecondWithTheCountLeftOut) {
  LogLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::uint64_t skipped = 99;
  // The first line is allowed and skipped is reset to 0, not left at 99.
  EXPECT_TRUE(limiter.allow(t0, skipped));
  EXPECT_EQ(skipped, 0u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_FALSE(limiter.allow(t0 + std::chrono::milliseconds(300 * i), skipped));
  // The calls at 300, 600 and 900 ms were refused, so the one at exactly one second is allowed and
  // reports 3 skipped.
  EXPECT_TRUE(limiter.allow(t0 + std::chrono::seconds(1), skipped));
  EXPECT_EQ(skipped, 3u);
}

TEST(OpenFilesLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // The soft limit is lowered to 256, or to the hard limit if that is lower, so the raise below
  // has something to do.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_files_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Restores the process's limits for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace norvane::net
