/*
 * Tests SpeechKeys, which hands out keys tied to one sign-in's access token and checks them
 * against a Store whose clock the fixture drives through now_. Each test gets a fresh store with
 * one user. sign_in stores an access token and a refresh token under one shared session name, so
 * ending the session through the refresh token should also end that access token and all its keys.
 * A second Store opened on the same database checks that the answers come from the database rather
 * than from one SpeechKeys object, and a raw row count checks what is actually kept.
 */
#include "speech_keys.h"

#include <gtest/gtest.h>

#include "crypto.h"
#include "temp_store.h"

namespace norvane::server {
namespace {

// Fixed starting clock in milliseconds; every expiry is set relative to it, so results never
// depend on the real time.
constexpr std::int64_t kT0 = 1'800'000'000'000;
constexpr std::int64_t kHour = 3600 * 1000;

class SpeechKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_crypto(); }

  // Runs after every member is built, so store_ exists; the new user's id is what holder() must
  // return for each valid key.
  SpeechKeysTest() { user_ = store_->add_user("ann", "hash", kT0)->id; }

  // A sign-in: the digest of a new access token, and the refresh cookie issued beside it.
  std::string sign_in(const std::string& name, std::int64_t ttl_ms = kHour) {
    // The digest is what gets stored and what is passed to issue(); the shared session string is
    // what ties the refresh token below to this access token.
    const std::string access = secret_digest(name), session = "session-" + name;
    store_->add_token(access, user_, "access", kT0 + ttl_ms, now_, session);
    // The refresh token lasts 10 hours, so when a short access token expires, that expiry alone
    // explains the rejection.
    store_->add_token(secret_digest(name + "-refresh"), user_, "refresh", kT0 + 10 * kHour, now_,
                      session);
    return access;
  }

  // Counts rows through a separate connection, bypassing SpeechKeys, so the test sees what is
  // really stored.
  std::int64_t keys_in_database() {
    auto c = open_connection(store_.path());
    auto st = c->query("SELECT count(*) FROM speech_keys");
    st.step();
    return st.integer(0);
  }

  testing::TempStore store_;
  std::int64_t user_ = 0;
  std::int64_t now_ = kT0;
  // Declared after store_ and now_, so it is built after them; the lambda reads now_ on each call,
  // so moving now_ moves the clock SpeechKeys sees.
  SpeechKeys keys_{*store_, [this] { return now_; }};
};

TEST_F(SpeechKeysTest, AKeyWorksWhileItsSignInDoes) {
  const std::string desk = sign_in("desk"), laptop = sign_in("laptop"),
                    brief = sign_in("brief", 60 * 1000);
  const std::string a = keys_.issue(desk).value(), b = keys_.issue(laptop).value(),
                    c = keys_.issue(brief).value();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 32u);
  for (const auto* k : {&a, &b, &c}) {
    EXPECT_TRUE(keys_.accepts(*k));
    EXPECT_EQ(keys_.holder(*k), user_) << "whose stream it is";
  }
  // None of these may pass: an empty key, the key missing its first character or with one extra,
  // the access token the key was issued for, and the key's own digest.
  for (const std::string& wrong : {std::string(), a.substr(1), a + "x", desk, secret_digest(a)}) {
    EXPECT_FALSE(keys_.accepts(wrong)) << wrong;
    EXPECT_FALSE(keys_.holder(wrong)) << wrong;
  }

  store_->end_session(secret_digest("desk-refresh"));  // signed out with the refresh cookie
  EXPECT_FALSE(keys_.accepts(a));
  EXPECT_FALSE(keys_.holder(a)) << "an ended sign-in's key names nobody";
  EXPECT_TRUE(keys_.accepts(b)) << "another sign-in keeps its key";
  EXPECT_FALSE(keys_.issue(desk)) << "an ended sign-in gets no new key";

  // This brings the clock to kT0 + 60 000, exactly the brief token's expiry, so a token already
  // counts as expired at its expiry instant.
  now_ += 60 * 1000;
  EXPECT_FALSE(keys_.accepts(c)) << "the access token expired";
  EXPECT_FALSE(keys_.issue(brief));
  EXPECT_FALSE(keys_.issue(secret_digest("desk-refresh"))) << "only an access token gets keys";

  // The same database seen from another server.
  Store other(store_.path());
  SpeechKeys there(other, [this] { return now_; });
  EXPECT_TRUE(there.accepts(b));
  EXPECT_FALSE(there.accepts(a));
  store_->set_password("ann", "new-hash");
  EXPECT_FALSE(there.accepts(b)) << "a password reset ends every sign-in and its keys";
  // desk ended earlier and the password reset ended the rest, so no rows remain.
  EXPECT_EQ(keys_in_database(), 0) << "ended sign-ins take their keys with them";
}

TEST_F(SpeechKeysTest, ASignInHoldsAFewKeys) {
  const std::string desk = sign_in("desk"), laptop = sign_in("laptop");
  const std::string other = keys_.issue(laptop).value();
  std::vector<std::string> issued;
  // Loops kPerSignIn + 1 times, one key past the per-sign-in cap.
  for (std::size_t i = 0; i <= SpeechKeys::kPerSignIn; ++i) issued.push_back(*keys_.issue(desk));
  EXPECT_FALSE(keys_.accepts(issued.front())) << "the oldest ends when one more is issued";
  for (std::size_t i = 1; i < issued.size(); ++i) EXPECT_TRUE(keys_.accepts(issued[i])) << i;
  EXPECT_TRUE(keys_.accepts(other)) << "another sign-in's keys are its own";
  // desk keeps kPerSignIn keys and laptop keeps its single key.
  EXPECT_EQ(keys_in_database(), static_cast<std::int64_t>(SpeechKeys::kPerSignIn) + 1);
}

}  // namespace
}  // namespace norvane::server
