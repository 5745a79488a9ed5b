// The rules of password and browser sign-in that need no socket: proof keys, password length,
// the failure throttle and the bound on concurrent password hashes.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto.h"
#include "signin.h"
#include "temp_store.h"

namespace norvane::server {
namespace {

using namespace std::chrono_literals;

// Worked out with Python's hashlib and base64 for these verifiers.
constexpr const char* kVerifier = "norvane-verifier-0123456789-abcdefghijklmnopq~.";
constexpr const char* kChallenge = "VgcgkLHMriNO9sWUInNQ1KpQ7WES499C_WyicVkcuok";

class ProofKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_crypto(); }
};

TEST_F(ProofKey, ChallengeIsSha256OfTheVerifierInBase64Url) {
  EXPECT_EQ(pkce_s256(kVerifier), kChallenge);
  EXPECT_EQ(pkce_s256("dBjftJeZ4CVP-mJ92K9qkxrTsLXmPrDtsqlUbRVl_So"),
            "_qccGefkhBBMuudEkIAmS0N_jbEbj2MeJyRckQYOLrE");
}

TEST_F(ProofKey, ChallengeAndMethodAreCheckedWhenTheAuthorizeRequestIsMade) {
  struct Case {
    std::string challenge, method;
    std::optional<std::string> problem;
  } cases[] = {
      {"", "", std::nullopt},  // a client without a proof key
      {kChallenge, "S256", std::nullopt},
      {kChallenge, "", std::nullopt},  // S256 is the only method, so it may go unsaid
      {kChallenge, "plain", "code_challenge_method must be S256"},
      {"", "S256", "code_challenge is required with code_challenge_method"},
      {std::string(kChallenge).substr(1), "S256",
       "code_challenge must be 43 base64url characters (S256)"},
      {std::string(kChallenge) + "A", "S256",
       "code_challenge must be 43 base64url characters (S256)"},
      {std::string(42, 'a') + "=", "S256", "code_challenge must be 43 base64url characters (S256)"},
      {std::string(42, 'a') + "\"", "", "code_challenge must be 43 base64url characters (S256)"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(code_challenge_problem(c.challenge, c.method), c.problem)
        << c.challenge << " / " << c.method;
  }
}

TEST_F(ProofKey, ExchangeNeedsTheMatchingVerifierExactlyWhenAChallengeWasGiven) {
  const std::string short_verifier(42, 'v');
  const std::string long_verifier(129, 'v');
  struct Case {
    const char* name;
    std::string challenge;
    std::optional<std::string> verifier;
    bool accepted;
  } cases[] = {
      {"no proof key at either end", "", std::nullopt, true},
      {"right verifier", kChallenge, kVerifier, true},
      {"verifier missing", kChallenge, std::nullopt, false},
      {"wrong verifier", kChallenge, std::string(kVerifier) + "x", false},
      {"empty verifier", kChallenge, "", false},
      {"challenge sent back as the verifier", kChallenge, kChallenge, false},
      {"verifier for a code issued without a challenge", "", kVerifier, false},
      {"too short, even when it hashes right", pkce_s256(short_verifier), short_verifier, false},
      {"too long, even when it hashes right", pkce_s256(long_verifier), long_verifier, false},
      {"128 characters", pkce_s256(std::string(128, '~')), std::string(128, '~'), true},
      {"outside the allowed characters", pkce_s256(std::string(43, '+')), std::string(43, '+'),
       false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(code_verifier_accepted(c.challenge, c.verifier), c.accepted) << c.name;
  }
}

TEST(NewPassword, NeedsTwelveCharactersNotBytes) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"password", false},
      {"elevenchars", false},
      {"twelve chars", true},
      {"", false},
      {[&] {
         std::string s;
         for (int i = 0; i < 11; ++i) s += e_acute;
         return s;
       }(),
       false},  // 22 bytes, 11 characters
      {[&] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += e_acute;
         return s;
       }(),
       true},
  };
  for (auto& c : cases) {
    auto refusal = password_refusal(c.password);
    EXPECT_EQ(!refusal, c.ok) << c.password;
    EXPECT_EQ(refusal.value_or(""), c.ok ? "" : "the password needs at least 12 characters");
  }
}

// On a real database: the counts live there, shared by every server that uses it.
class Throttle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_crypto(); }
  static constexpr std::int64_t kT0 = 1'800'000'000'000;
  testing::TempStore store_;
};

TEST_F(Throttle, FailuresOfOneNameWaitLongerEachTimeUntilASuccess) {
  LoginThrottle t(*store_);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.admit("alice", "10.0.0.1", kT0), 0) << i;
  // The sixth attempt waits 1 s after the fifth failure, then 2 s, 4 s, ...
  EXPECT_EQ(t.admit("alice", "10.0.0.1", kT0), 1000);
  EXPECT_EQ(t.admit("alice", "10.0.0.2", kT0 + 400), 600) << "another address does not help";
  EXPECT_EQ(t.admit("Alice", "10.0.0.1", kT0), 0) << "another name is another record";
  std::int64_t now = kT0 + 1000;
  for (std::int64_t wait : {2000, 4000, 8000, 16000}) {
    ASSERT_EQ(t.admit("alice", "10.0.0.3", now), 0);
    EXPECT_EQ(t.admit("alice", "10.0.0.3", now), wait);
    now += wait;
  }
  // A success starts the name afresh.
  ASSERT_EQ(t.admit("alice", "10.0.0.4", now), 0);
  t.succeeded("alice", "10.0.0.4");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.admit("alice", "10.0.0.4", now), 0) << i;
  EXPECT_GT(t.admit("alice", "10.0.0.4", now), 0);
}

TEST_F(Throttle, WaitsStopDoublingAtFiveMinutesAndQuietRecordsAreForgotten) {
  LoginThrottle t(*store_);
  std::int64_t now = kT0;
  std::int64_t wait = 0;
  for (int i = 0; i < 40; ++i) {
    wait = t.admit("bob", "10.0.0.1", now);
    if (wait > 0) now += wait;
    ASSERT_LE(wait, 5 * 60 * 1000);
  }
  EXPECT_EQ(wait, 5 * 60 * 1000);
  // Fifteen minutes without a failure: the name's failures no longer count.
  now += 15 * 60 * 1000;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.admit("bob", "10.0.0.1", now), 0) << i;
}

TEST_F(Throttle, OneAddressTryingManyNamesIsHeldBackToo) {
  LoginThrottle t(*store_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t.admit("user" + std::to_string(i), "10.0.0.9", kT0), 0);
  EXPECT_EQ(t.admit("fresh-name", "10.0.0.9", kT0), 1000);
  EXPECT_EQ(t.admit("fresh-name", "10.0.0.8", kT0), 0);
  // A right password from that address takes back its own count only.
  t.succeeded("fresh-name", "10.0.0.9");
  EXPECT_EQ(t.admit("other", "10.0.0.9", kT0), 0);
  EXPECT_EQ(t.admit("other2", "10.0.0.9", kT0), 1000);
}

TEST_F(Throttle, AttemptsAtTheSameMomentCannotPassTheLimitTogether) {
  LoginThrottle t(*store_);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      if (t.admit("carol", "10.0.1." + std::to_string(i), kT0) == 0) ++admitted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted, 5);
}

TEST_F(Throttle, ServersSharingTheDatabaseCountTogether) {
  // A second store on the same file stands for a second server: its own writer and connections.
  Store other(store_.path());
  LoginThrottle a(*store_), b(other);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      if ((i % 2 ? a : b).admit("erin", "10.0.2." + std::to_string(i), kT0) == 0) ++admitted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(b.admit("erin", "10.0.3.1", kT0 + 400), 600) << "either server sees the wait";
  a.succeeded("erin", "10.0.2.1");
  EXPECT_EQ(b.admit("erin", "10.0.3.1", kT0 + 400), 0) << "a success on one frees the name on both";
}

TEST_F(Throttle, RecordsStayBoundedUnderManyNamesAndAddresses) {
  LoginThrottle::Limits limits;
  limits.max_records = 50;
  LoginThrottle t(*store_, limits);
  for (int i = 0; i < 5000; ++i) {
    t.admit("name-" + std::to_string(i), "addr-" + std::to_string(i), kT0 + i);
  }
  EXPECT_LE(t.records(), 100u);
  // The newest records are the ones kept.
  for (int i = 0; i < 4; ++i) t.admit("name-4999", "x", kT0 + 5000);
  EXPECT_GT(t.admit("name-4999", "y", kT0 + 5000), 0);
}

TEST(HashSlotsTest, NoMoreHashesAtOnceThanSlots) {
  HashSlots slots(2, 64, 10s);
  std::atomic<int> inside{0}, peak{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto lease = slots.acquire();
      if (!lease) return;
      int now = ++inside;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --inside;
      ++done;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(peak, 2);
  EXPECT_EQ(done, 16) << "every waiter got its turn";
}

TEST(HashSlotsTest, BeyondTheWaitingRoomOrTheWaitTheAnswerIsBusy) {
  HashSlots no_room(1, 0, 10s);
  auto held = no_room.acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(no_room.acquire()) << "nobody may wait: refused at once, not after 10 s";

  HashSlots no_time(1, 4, 0ms);
  auto first = no_time.acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(no_time.acquire());
  first.reset();
  EXPECT_TRUE(no_time.acquire()) << "a released slot is free again";
}

TEST(PasswordGateTest, ThrottledAndBusyAttemptsNeverHashAndBusyOnesAreNotCounted) {
  init_crypto();
  testing::TempStore store;
  PasswordGate gate(*store, LoginThrottle::Limits{}, 1, 0, 0ms);
  int hashed = 0;
  auto wrong = [&] {
    ++hashed;
    return false;
  };
  const std::int64_t t0 = 1'800'000'000'000;

  // While the one slot is taken by a long hash, others are told the server is busy.
  PasswordVerdict inner{};
  PasswordVerdict outer = gate.attempt("dave", "10.0.0.1", t0, [&] {
    for (int i = 0; i < 10; ++i) inner = gate.attempt("dave", "10.0.0.1", t0, wrong);
    return true;
  });
  EXPECT_EQ(outer.kind, PasswordVerdict::kAccepted);
  EXPECT_EQ(inner.kind, PasswordVerdict::kBusy);
  EXPECT_EQ(inner.retry_after_s, 1);
  EXPECT_EQ(hashed, 0);

  // Busy refusals used none of the free failures.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(gate.attempt("dave", "10.0.0.1", t0, wrong).kind, PasswordVerdict::kRefused);
  }
  EXPECT_EQ(hashed, 5);
  PasswordVerdict held = gate.attempt("dave", "10.0.0.1", t0 + 200, [] { return true; });
  EXPECT_EQ(held.kind, PasswordVerdict::kThrottled);
  EXPECT_EQ(held.retry_after_s, 1);  // 800 ms, rounded up
  EXPECT_EQ(gate.attempt("dave", "10.0.0.1", t0 + 1000, [] { return true; }).kind,
            PasswordVerdict::kAccepted);
}

}  // namespace
}  // namespace norvane::server
