/*
 * Table-driven gtest cases pin down each sign-in step: how a callback target yields a code and a
 * verdict, the shape of the random secrets and the S256 challenge, the exact request texts and
 * exchange body, how backend answers parse and fail without quoting the body, which addresses
 * count as web addresses, and how api_base chooses among two environment variables and its
 * built-in default. Each failing row prints its input, so one broken case is easy to find.
 */
#include "auth/sign_in_steps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "auth/api_base.h"

namespace norvane {
namespace {

// Every row goes through code_from_callback_target alone, so the path is ignored:
// "/other?code=xyz" still yields a code here, while judge_callback gives it a 404.
TEST(CallbackTarget, CodeIsTakenFromTheFirstQueryPieceOnly) {
  struct Case {
    const char* target;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"/callback?code=abc%2Fdef&state=x", "abc/def"},
      {"/callback?state=x&code=abc", "abc"},
      {"/callback?code=a+b", "a+b"},                  // "+" is not a space
      {"/callback?code=a%2Bb%20c", "a+b c"},          // encoded plus and space
      {"/callback?code=abc?code=zzz", "abc"},         // a second "?" ends the piece
      {"/callback?state=x?code=abc", std::nullopt},   // ... also when the code is after it
      {"/callback?code=first&code=second", "first"},  // only the first code part counts
      {"/callback?xcode=1&code=2", "2"},              // parts must begin with "code="
      {"/callback?code=", ""},                        // an empty code is still a code
      {"/callback?code=%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"/callback?code=%FF%FE", ""},     // not UTF-8: the empty code
      {"/callback?code=%C3", ""},        // truncated sequence
      {"/callback?code=%ED%A0%80", ""},  // encoded surrogate
      {"/callback?code=100%25", "100%"},
      {"/callback?code=%zz%4", "%zz%4"},    // malformed escapes stay as they are
      {"/callback?code=%41%4a%4A", "AJJ"},  // hex digits of either case
      {"/callback?state=x", std::nullopt},
      {"/callback?", std::nullopt},
      {"/callback", std::nullopt},     // no query at all
      {"/favicon.ico", std::nullopt},  // another path without a code
      {"/other?code=xyz", "xyz"},      // the path is not looked at
      {"/callback?&&code=ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_from_callback_target(c.target), c.code) << c.target;
  }
}

// The code is compared on every row too, so each non-callback verdict must also come with no code.
TEST(CallbackRequests, OnlyAGetOfTheCallbackPathWithOurStateEndsTheWait) {
  // Letters of both cases, a digit, "_" and "-", so both the case check and percent-decoding of
  // the state are exercised.
  const std::string ours = "Zq0_-9aB";
  using V = CallbackVerdict;
  struct Case {
    const char* method;
    std::string target;
    V::Kind kind;
    std::optional<std::string> code;
  };
  // In the rows with two state parts only the first is compared, so our state followed by another
  // passes and the reverse order fails.
  const Case cases[] = {
      {"GET", "/callback?code=abc%2Fdef&state=" + ours, V::kCallback, "abc/def"},
      {"GET", "/callback?state=" + ours + "&code=a+b", V::kCallback, "a+b"},
      {"GET", "/callback?state=" + ours, V::kCallback, std::nullopt},   // ours, without a code
      {"GET", "/callback?state=Zq0%5F-9aB&code=c", V::kCallback, "c"},  // encoded, same state
      {"GET", "/callback?state=" + ours + "&state=other&code=c", V::kCallback, "c"},
      {"GET", "/callback?state=other&state=" + ours + "&code=c", V::kWrongState, {}},  // first
      {"GET", "/callback?code=c", V::kWrongState, {}},
      {"GET", "/callback?code=c&state=", V::kWrongState, {}},
      {"GET", "/callback?code=c&state=zq0_-9ab", V::kWrongState, {}},  // case matters
      {"GET", "/callback?code=c&state=" + ours + "x", V::kWrongState, {}},
      {"GET", "/callback?code=c&xstate=" + ours, V::kWrongState, {}},
      {"GET", "/callback?code=c?state=" + ours, V::kWrongState, {}},  // past a second "?"
      {"GET", "/callback", V::kWrongState, {}},
      {"POST", "/callback?code=c&state=" + ours, V::kWrongMethod, {}},
      {"HEAD", "/callback?code=c&state=" + ours, V::kWrongMethod, {}},
      {"GET", "/favicon.ico", V::kNotFound, {}},
      {"GET", "/", V::kNotFound, {}},
      {"GET", "/callback/?code=c&state=" + ours, V::kNotFound, {}},
      {"GET", "/other?code=c&state=" + ours, V::kNotFound, {}},
      {"POST", "/favicon.ico", V::kNotFound, {}},
  };
  for (const auto& c : cases) {
    CallbackVerdict v = judge_callback(c.method, c.target, ours);
    EXPECT_EQ(v.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(v.code, c.code) << c.method << " " << c.target;
  }
  // Without a state of our own nothing matches, not even a callback without one.
  EXPECT_EQ(judge_callback("GET", "/callback?code=c&state=", "").kind, V::kWrongState);
}

// Forty-three is what 32 bytes encode to without padding: ten 3-byte groups give 40 characters and
// the last 2 bytes give 3.
TEST(SignInSecrets, FreshRandomPerSignInAndTheChallengeIsS256) {
  auto a = new_sign_in_secrets();
  auto b = new_sign_in_secrets();
  ASSERT_TRUE(a.ok() && b.ok());
  for (const std::string& v : {a.value().code_verifier, a.value().state}) {
    EXPECT_EQ(v.size(), 43u) << v;
    EXPECT_EQ(
        v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << v;
  }
  // These inequalities only hold when each call draws fresh random bytes for each field.
  EXPECT_NE(a.value().code_verifier, b.value().code_verifier);
  EXPECT_NE(a.value().state, b.value().state);
  EXPECT_NE(a.value().code_verifier, a.value().state);
  // Worked out with Python's hashlib and base64.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mJ92K9qkxrTsLXmPrDtsqlUbRVl_So"),
            "_qccGefkhBBMuudEkIAmS0N_jbEbj2MeJyRckQYOLrE");
}

TEST(SignInRequests, CarryTheRedirectAddressEncodedAndInOrder) {
  const std::string redirect = redirect_address(kCallbackPort);
  // The redirect text is fixed by kCallbackPort, 8742.
  EXPECT_EQ(redirect, "http://127.0.0.1:8742/callback");
  EXPECT_EQ(authorize_url_request("https://api.example.com", redirect, "st-1", "ch_1"),
            "https://api.example.com/auth/authorize-url?redirect_uri="
            "http%3A%2F%2F127.0.0.1%3A8742%2Fcallback&state=st-1&code_challenge=ch_1"
            "&code_challenge_method=S256");
  // An empty base leaves the path at the front, and "&" and "=" inside values are escaped so they
  // cannot start a new part.
  EXPECT_EQ(authorize_url_request("", redirect, "a&b", "c=d"),
            "/auth/authorize-url?redirect_uri=http%3A%2F%2F127.0.0.1%3A8742%2Fcallback"
            "&state=a%26b&code_challenge=c%3Dd&code_challenge_method=S256");
  // The two UTF-8 bytes of é are escaped one by one with uppercase hex, while "~", "_", "." and
  // "-" pass through unchanged.
  EXPECT_EQ(encode_query_value("a b+c&d=e/f~g_h.i-j\xC3\xA9"),
            "a%20b%2Bc%26d%3De%2Ff~g_h.i-j%C3%A9");

  EXPECT_EQ(token_exchange_body("abc/def", redirect, "ver"),
            R"({"code":"abc/def","redirect_uri":"http://127.0.0.1:8742/callback",)"
            R"("code_verifier":"ver"})");
  // Quote, backslash and newline in the code come out as JSON escapes, not raw bytes.
  EXPECT_EQ(token_exchange_body("q\"\\\n", "r", "v"),
            R"({"code":"q\"\\\n","redirect_uri":"r","code_verifier":"v"})");
}

TEST(BackendAnswers, ParseIntoTheirOneMember) {
  struct Case {
    const char* body;
    const char* value;  // nullptr: fails with `error`
    const char* error;
  };
  // An extra member is ignored, an empty url is still a value, and a null url is a wrong type
  // rather than a missing field.
  const Case authorize[] = {
      {R"({"url":"https://id.example/authorize?x=1","extra":[1]})",
       "https://id.example/authorize?x=1", nullptr},
      {R"({"url":""})", "", nullptr},
      {"", nullptr, "error decoding response body: invalid JSON at byte 1"},
      {"<html>502</html>", nullptr, "error decoding response body: invalid JSON at byte 1"},
      {R"({"link":"x"})", nullptr, "error decoding response body: missing field `url`"},
      {R"(["url"])", nullptr, "error decoding response body: missing field `url`"},
      {R"({"url":null})", nullptr,
       "error decoding response body: invalid type for field `url`, expected a string"},
  };
  for (const auto& c : authorize) {
    auto r = parse_authorize_url_response(c.body);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
      EXPECT_EQ(r.value(), c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }

  auto token = parse_token_response(R"({"access_token":" tok ","token_type":"bearer"})");
  ASSERT_TRUE(token.ok());
  // The token is returned untrimmed: the surrounding spaces are part of the value.
  EXPECT_EQ(token.value(), " tok ");  // as received
  auto missing = parse_token_response(R"({"detail":"invalid code"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "error decoding response body: missing field `access_token`");
}

TEST(BackendAnswers, DescriptionsNeverQuoteTheBody) {
  // A truncated or mistyped answer may still carry the token.
  const char* bodies[] = {R"({"access_token":"sekrit-value)", R"({"access_token":"sekrit-value",)",
                          R"({"access_token":["sekrit-value"]})", "sekrit-value"};
  for (const char* body : bodies) {
    auto r = parse_token_response(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().find("sekrit"), std::string::npos) << r.error();
  }
}

TEST(WebAddress, OnlyHttpAndHttpsAreOpened) {
  // The scheme check ignores case; a scheme with nothing after "://" and an address with no scheme
  // are both refused.
  EXPECT_TRUE(is_web_address("https://id.example/authorize"));
  EXPECT_TRUE(is_web_address("HTTP://127.0.0.1:9/x"));
  EXPECT_FALSE(is_web_address("file:///etc/passwd"));
  EXPECT_FALSE(is_web_address("javascript:alert(1)"));
  EXPECT_FALSE(is_web_address("steam://run/1"));
  EXPECT_FALSE(is_web_address("https://"));
  EXPECT_FALSE(is_web_address("id.example/authorize"));
}

// Sets or unsets both base variables for one case, and restores them afterwards.
class ApiBaseEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("VITE_API_BASE_URL");
    unsetenv("API_BASE_URL");
  }
  // A null value unsets the variable rather than setting it to the empty text; the table relies on
  // that difference.
  static void set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST_F(ApiBaseEnv, PrefersViteThenApiThenTheBuiltInDefault) {
  // The built-in default has its trailing slashes removed, as the table expects of the variables.
  std::string built_in = NORVANE_API_BASE_DEFAULT_FOR_TEST;
  while (!built_in.empty() && built_in.back() == '/') built_in.pop_back();
  struct Case {
    const char* vite;
    const char* api;
    std::string base;
  };
  // Trailing slashes are stripped and "///" becomes empty; an empty VITE value still wins over a
  // set API value, while a VITE value that is not UTF-8 gives way to API_BASE_URL.
  const Case cases[] = {
      {"https://vite.example//", "https://api.example", "https://vite.example"},
      {nullptr, "https://api.example/", "https://api.example"},
      {nullptr, nullptr, built_in},
      {"", "https://api.example", ""},  // set but empty: used as given
      {"///", nullptr, ""},
      {"https://x.example/v1/", nullptr, "https://x.example/v1"},
      {"https://bad.example/\xFF", "https://api.example", "https://api.example"},  // not UTF-8
  };
  for (const auto& c : cases) {
    set("VITE_API_BASE_URL", c.vite);
    set("API_BASE_URL", c.api);
    EXPECT_EQ(api_base(), c.base) << (c.vite ? c.vite : "(unset)") << " / "
                                  << (c.api ? c.api : "(unset)");
  }
}

}  // namespace
}  // namespace norvane
