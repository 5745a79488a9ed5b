#include "speech_keys.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto.h"

namespace norvane::server {
namespace {

TEST(SpeechKeys, AKeyWorksWhileItsSignInDoes) {
  init_crypto();
  std::set<std::string> live = {"sign-in-a", "sign-in-b"};
  int looked_up = 0;
  SpeechKeys keys([&](const std::string& access) {
    ++looked_up;
    return live.contains(access);
  });
  const std::string a = keys.issue("sign-in-a");
  const std::string b = keys.issue("sign-in-b");
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 32u);
  EXPECT_TRUE(keys.accepts(a));
  EXPECT_TRUE(keys.accepts(b));
  for (const std::string& wrong : {std::string(), a.substr(1), a + "x", std::string("sign-in-a")}) {
    EXPECT_FALSE(keys.accepts(wrong)) << wrong;
  }

  live.erase("sign-in-a");  // signed out, reset or expired
  EXPECT_FALSE(keys.accepts(a));
  EXPECT_TRUE(keys.accepts(b)) << "another sign-in keeps its key";
  live.insert("sign-in-a");
  const int before = looked_up;
  EXPECT_FALSE(keys.accepts(a)) << "an ended key stays ended";
  EXPECT_EQ(looked_up, before);
  EXPECT_EQ(keys.sign_ins(), 1u);
}

TEST(SpeechKeys, ASignInHoldsAFewKeysAndEndedSignInsAreDropped) {
  init_crypto();
  std::set<std::string> live = {"a"};
  SpeechKeys keys([&](const std::string& access) { return live.contains(access); });
  std::vector<std::string> issued;
  for (std::size_t i = 0; i <= SpeechKeys::kPerSignIn; ++i) issued.push_back(keys.issue("a"));
  EXPECT_FALSE(keys.accepts(issued.front())) << "the oldest ends when one more is issued";
  for (std::size_t i = 1; i < issued.size(); ++i) EXPECT_TRUE(keys.accepts(issued[i])) << i;

  // Sign-ins that ended without their keys being tried are not kept for ever.
  for (int i = 0; i < 200; ++i) keys.issue("gone-" + std::to_string(i));
  EXPECT_LT(keys.sign_ins(), 70u);
  EXPECT_TRUE(keys.accepts(issued.back()));
}

}  // namespace
}  // namespace norvane::server
