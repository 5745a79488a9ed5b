// The API over real HTTP on loopback, against a temporary database.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "api.h"
#include "crypto.h"
#include "http_client.h"
#include "raw_http.h"
#include "server_process.h"
#include "signin.h"
#include "store.h"
#include "test_database.h"
#include "upgrade_probe.h"

namespace norvane::server {
namespace {

using nlohmann::json;
using testing::bearer;
using testing::HttpClient;
using testing::HttpReply;
using testing::parse_sse;
using testing::ServerProcess;
using testing::TestDatabase;

// Loopback callback for the browser sign-in tests. The Location header and the callback's
// redirect_uri are compared against this whole string.
constexpr const char* kRedirect = "http://127.0.0.1:8742/callback";
// Header line that marks a request as coming from the panel's origin, the one origin that gets
// CORS headers by default.
constexpr const char* kPanel = "Origin: norvane://localhost";

// The copilot's columns, dropped by the tests that take a database back to an older version.
constexpr const char* kDropCopilotColumns =
    "ALTER TABLE preps DROP COLUMN copilot; ALTER TABLE preps DROP COLUMN answers; "
    "ALTER TABLE live_turns DROP COLUMN duration_ms; ALTER TABLE live_turns DROP COLUMN asks; "
    "ALTER TABLE live_turns DROP COLUMN flag;";

// Makes an up-to-date database look like one from an older version, for the migrations.
void set_schema_version(Connection& c, int version) {
  const std::string v = std::to_string(version);
  c.exec(c.engine() == Engine::kSqlite ? "PRAGMA user_version = " + v
                                       : "UPDATE schema_version SET version = " + v);
}

// What a new user's sample preps say on `topic`.
std::string sample_note(const std::string& topic) {
  // Returns the first note whose topic matches, across all sample preps. An unknown topic returns
  // "", which then fails any comparison with a real note.
  for (auto& p : sample_preps()) {
    for (auto& n : p.answers) {
      if (n.topic == topic) return n.say;
    }
  }
  return "";
}

// Each test gets a new temporary database with two users and a server on a free port. The test and
// the server share one Store, so a test can call the API and also read or seed rows directly.
class ServerTest : public ::testing::Test {
 protected:
  // Runs once per suite: crypto and curl's global state are set up before any hashing or
  // HttpClient use.
  static void SetUpTestSuite() {
    init_crypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  void SetUp() override {
    // A shared, settable clock in milliseconds. The server reads it through Settings::clock, so
    // the expiry tests move time with advance instead of sleeping.
    clock_ = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
    store_ = std::make_unique<Store>(db_.target());
    // The minimal hash cost keeps setup fast. Only alice's id is kept, for rows that tests insert
    // by hand.
    alice_ =
        store_->add_user("alice", hash_password("alice-password", PasswordCost::kMinimal), *clock_)
            ->id;
    store_->add_user("bob", hash_password("bob-password", PasswordCost::kMinimal), *clock_);
    start();
  }

  // Clients first: the server waits for open keep-alive connections when it stops.
  void TearDown() override {
    http_.reset();
    server_.reset();
  }

  // (Re)starts the server on a free port, on the same store, with adjusted settings.
  void start(const std::function<void(Settings&)>& adjust = nullptr) {
    // Stops any running server and client first, because tests call start again to apply other
    // settings to the same store.
    TearDown();
    Settings s;
    // Port 0 lets the system pick a free port; start returns the bound port, which the client URL
    // then uses.
    s.port = 0;
    s.db_path = store_->path();
    s.limits.workers = 8;
    // A short per-word delay keeps suggestion streams quick; the stream-cap test raises it to keep
    // streams open.
    s.token_delay_ms = 2;
    // The lambda holds a copy of the shared pointer, so every server sees each advance and the
    // clock outlives the fixture's pointer.
    s.clock = [c = clock_] { return c->load(); };
    // Adjustments run last, so they override the defaults above.
    if (adjust) adjust(s);
    server_ = std::make_unique<ApiServer>(s, *store_, speech_);
    port_ = server_->start();
    http_ = std::make_unique<HttpClient>("http://127.0.0.1:" + std::to_string(port_));
  }

  // Moves only the server's clock: advance(13h) adds 13 * 3600 * 1000 = 46,800,000 ms.
  void advance(std::chrono::seconds s) { *clock_ += s.count() * 1000; }
  int port_ = 0;

  // A failed sign-in records a test failure and returns an empty token instead of aborting the
  // test.
  std::string login(const std::string& user, const std::string& password) {
    HttpReply r = http_->post("/auth/demo/login",
                              json{{"username", user}, {"password", password}}.dump(), {kPanel});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("access_token", "");
  }

  // Returns the parsed reply even when the status is not 200, after recording the failure.
  json start_live(const std::string& token, json body) {
    HttpReply r = http_->post("/live/start", body.dump(), {bearer(token)});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // at is the client's spoken-at time in milliseconds. The merge tests depend on the gaps between
  // these times, and 0 means no time was given.
  json turn(const std::string& token, const std::string& id, const std::string& role,
            const std::string& text, std::int64_t at) {
    HttpReply r = http_->post(
        "/live/" + id + "/turn",
        json{{"role", role}, {"text", text}, {"is_final", true}, {"spoken_at_ms", at}}.dump(),
        {bearer(token)});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // The first prep on the first page, which is the newest because listings are newest first.
  std::string first_prep(const std::string& token) {
    return http_->get("/preps?page=1&page_size=50", {bearer(token)}).json()["sessions"][0]["id"];
  }

  HttpReply post_form(const std::string& path, const std::string& form) {
    return http_->post(path, form, {"Content-Type: application/x-www-form-urlencoded"});
  }

  // Browser sign-in up to the redirect; returns the code from the Location header.
  std::string browser_code(const std::string& redirect, const std::string& password,
                           const std::string& code_challenge = "") {
    // Only the redirect is escaped. The usernames and passwords used here contain nothing that
    // needs escaping in a form.
    std::string form =
        "username=alice&password=" + password + "&redirect_uri=" + redirect_escaped(redirect);
    if (!code_challenge.empty()) form += "&code_challenge=" + code_challenge;
    HttpReply r = post_form("/auth/login", form);
    EXPECT_EQ(r.status, 303) << r.body;
    std::string loc = r.header("location");
    // The Location must start with the redirect followed by ?code=; everything after the first
    // code= is taken as the code.
    EXPECT_EQ(loc.rfind(redirect + "?code=", 0), 0u) << loc;
    return loc.substr(loc.find("code=") + 5);
  }

  // Percent-encodes every byte that is not a letter or digit, including characters that URLs
  // allow: ":" becomes %3A and "/" becomes %2F.
  static std::string redirect_escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        out += c;
      } else {
        char buf[4];
        // buf holds three characters plus the terminator. The unsigned cast keeps bytes above 0x7F
        // from printing as a negative int.
        snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        out += buf;
      }
    }
    return out;
  }

  // Declared first, so it is destroyed last, after the store and the server that use its file.
  TestDatabase db_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_;
  std::unique_ptr<Store> store_;
  std::int64_t alice_ = 0;
  // Passed to each server at start. Tests assign a new function here and call start again so that
  // the next server uses it.
  SpeechKeyIssuer speech_;
  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<HttpClient> http_;
};

TEST_F(ServerTest, PasswordSignInTokensAndRefresh) {
  // With the default provider, status reports that sign-in is required and that the mode is demo.
  json status = http_->get("/auth/status").json();
  EXPECT_EQ(status, (json{{"login_required", true}, {"mode", "demo"}}));

  HttpReply login = http_->post("/auth/demo/login",
                                R"({"username":"alice","password":"alice-password"})", {kPanel});
  ASSERT_EQ(login.status, 200);
  std::string token = login.json()["access_token"];
  EXPECT_EQ(login.json()["user"]["username"], "alice");
  // The refresh cookie arrives in Set-Cookie. Keeping only the text before the first ";" gives the
  // name=value pair to send back.
  std::string cookie = login.header("set-cookie");
  ASSERT_NE(cookie.find("HttpOnly"), std::string::npos);
  cookie = cookie.substr(0, cookie.find(';'));

  HttpReply me = http_->get("/auth/me", {bearer(token)});
  ASSERT_EQ(me.status, 200);
  for (auto* key : {"id", "email", "first_name", "last_name"}) EXPECT_TRUE(me.json().contains(key));

  // Each case pairs a body with the status and detail the server must give. The wrong-password and
  // unknown-user cases share one message, so the reply is the same whether or not the name exists.
  struct Refusal {
    const char* name;
    std::string body;
    long status;
    std::string detail;
  } refusals[] = {
      {"wrong password", R"({"username":"alice","password":"nope"})", 401,
       "Invalid username or password"},
      {"unknown user", R"({"username":"carol","password":"alice-password"})", 401,
       "Invalid username or password"},
      {"not JSON", "{username:", 400, "Request body is not valid JSON"},
      {"not an object", "[1]", 422, "Request body must be a JSON object"},
      {"missing password", R"({"username":"alice"})", 422, "password is required"},
      {"number as password", R"({"username":"alice","password":5})", 422,
       "password must be a string"},
  };
  for (auto& r : refusals) {
    HttpReply got = http_->post("/auth/demo/login", r.body);
    EXPECT_EQ(got.status, r.status) << r.name;
    EXPECT_EQ(got.json().value("detail", ""), r.detail) << r.name;
  }

  // No header, a wrong token, and a real token without the Bearer word all get the same 401 body.
  for (auto& header :
       std::vector<std::string>{"", "Authorization: Bearer wrong", "Authorization: " + token}) {
    HttpReply r = http_->get("/auth/me", {header});
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.body, R"({"detail":"Not authenticated"})");
  }

  // The refresh cookie gives a new token once; a used cookie is refused.
  HttpReply refreshed = http_->post("/auth/refresh", "", {"Cookie: " + cookie});
  // The cookie is rotated: once used it is spent, and a refresh with no cookie is also 401.
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string token2 = refreshed.json()["access_token"];
  EXPECT_EQ(http_->get("/auth/me", {bearer(token2)}).status, 200);
  EXPECT_EQ(http_->post("/auth/refresh", "", {"Cookie: " + cookie}).status, 401);
  EXPECT_EQ(http_->post("/auth/refresh", "").status, 401);

  // Tokens expire after their lifetime.
  advance(std::chrono::hours(13));
  // Thirteen hours on the fake clock is enough to expire token2; no real time passes.
  EXPECT_EQ(http_->get("/auth/me", {bearer(token2)}).status, 401);
}

// Sign-out with either credential ends its whole sign-in session: the access tokens, the refresh
// cookie issued beside them and what that cookie renewed to. Another sign-in stays.
TEST_F(ServerTest, SignOutEndsTheWholeSignInSession) {
  // Each call opens a separate sign-in session and returns its access token and its refresh
  // cookie, trimmed to name=value.
  auto sign_in = [&] {
    HttpReply r = http_->post("/auth/demo/login",
                              R"({"username":"alice","password":"alice-password"})", {kPanel});
    std::string cookie = r.header("set-cookie");
    return std::pair{r.json().value("access_token", ""), cookie.substr(0, cookie.find(';'))};
  };
  // A sign-in kept outside the loop, which no sign-out below may end.
  const std::string other = sign_in().first;

  struct Case {
    const char* name;
    bool bearer, cookie;
  } cases[] = {
      {"bearer token alone, as the desktop program signs out", true, false},
      {"refresh cookie alone", false, true},
      {"both, as the panel signs out", true, true},
  };
  for (const auto& c : cases) {
    auto [token, cookie] = sign_in();
    // Renewing first lets each case check that the renewed token and cookie belong to the same
    // session as the originals.
    HttpReply renewed = http_->post("/auth/refresh", "", {"Cookie: " + cookie});
    ASSERT_EQ(renewed.status, 200) << c.name;
    const std::string token2 = renewed.json()["access_token"];
    const std::string set = renewed.header("set-cookie");
    const std::string cookie2 = set.substr(0, set.find(';'));

    std::vector<std::string> headers;
    if (c.bearer) headers.push_back(bearer(token));
    if (c.cookie) headers.push_back("Cookie: " + cookie2);
    HttpReply out = http_->post("/auth/logout", "", headers);
    EXPECT_EQ(out.status, 200) << c.name;
    // The clearing Set-Cookie sends an empty value for the refresh cookie with Max-Age=0.
    EXPECT_EQ(out.header("set-cookie").rfind("norvane_refresh=;", 0), 0u) << c.name;
    EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos) << c.name;

    // Whichever credential signed out, the original token, the renewed token and the renewed
    // cookie are all refused.
    EXPECT_EQ(http_->get("/auth/me", {bearer(token)}).status, 401) << c.name;
    EXPECT_EQ(http_->get("/auth/me", {bearer(token2)}).status, 401) << c.name;
    EXPECT_EQ(http_->post("/auth/refresh", "", {"Cookie: " + cookie2}).status, 401) << c.name;
  }
  EXPECT_EQ(http_->get("/auth/me", {bearer(other)}).status, 200);
  // A logout with no credential still answers 200 and ends nothing, as the next line checks.
  EXPECT_EQ(http_->post("/auth/logout", "").status, 200) << "sign-out without a token is fine";
  EXPECT_EQ(http_->get("/auth/me", {bearer(other)}).status, 200);
}

// A database from before sessions were kept: its tokens still work, and each signs out alone.
TEST_F(ServerTest, TokensFromBeforeSignInSessionsKeepWorking) {
  // Signed in on the current schema, so this token belongs to a session; it must keep working
  // after the schema is taken back.
  const std::string kept = login("alice", "alice-password");
  // The server and the store are closed so that the schema can be changed while nothing else has
  // the file open.
  TearDown();
  store_.reset();
  const std::string early = random_token();
  {
    auto c = open_connection(db_.target());
    // Removes the tables, index and columns added after version 1 but keeps the rows, so reopening
    // the store has to migrate from version 1.
    c->exec(
        "DROP TABLE speech_keys; DROP TABLE sign_in_failures; "
        "DROP INDEX tokens_by_session; ALTER TABLE tokens DROP COLUMN session; "
        "ALTER TABLE signin_codes DROP COLUMN code_challenge; DROP INDEX live_sessions_by_user; "
        "ALTER TABLE live_sessions DROP COLUMN title; "
        "ALTER TABLE live_sessions DROP COLUMN candidate_name; "
        "ALTER TABLE live_sessions DROP COLUMN company_name; DROP TABLE live_turn_posts;");
    c->exec(kDropCopilotColumns);
    set_schema_version(*c, 1);
    // An access token row with no session: stored by digest and valid for one hour on the fake
    // clock.
    c->query("INSERT INTO tokens(digest, user_id, kind, expires_at_ms) VALUES(?,?,?,?)",
             secret_digest(early), alice_, "access", *clock_ + 3600 * 1000)
        .run();
  }
  store_ = std::make_unique<Store>(db_.target());
  start();
  for (const auto& t : {kept, early}) EXPECT_EQ(http_->get("/auth/me", {bearer(t)}).status, 200);
  // Signing out the session-less token ends only that token; the kept token still works.
  EXPECT_EQ(http_->post("/auth/logout", "", {bearer(early)}).status, 200);
  EXPECT_EQ(http_->get("/auth/me", {bearer(early)}).status, 401);
  EXPECT_EQ(http_->get("/auth/me", {bearer(kept)}).status, 200);
}

TEST_F(ServerTest, BrowserSignInCodeIsOneTimeExpiringAndBoundToItsRedirect) {
  // With this provider setting the JSON demo login is refused with 403 and the browser form is
  // used instead.
  start([](Settings& s) { s.auth_provider = "workos"; });
  EXPECT_EQ(http_->get("/auth/status").json()["mode"], "workos");
  EXPECT_EQ(
      http_->post("/auth/demo/login", R"({"username":"alice","password":"alice-password"})").status,
      403);

  // The authorize URL points at this server's own login page and carries the redirect, encoded, in
  // its query.
  HttpReply url =
      http_->get(std::string("/auth/authorize-url?redirect_uri=") + redirect_escaped(kRedirect));
  ASSERT_EQ(url.status, 200) << url.body;
  std::string page_url = url.json()["url"];
  std::string path = page_url.substr(page_url.find("/auth/login"));
  EXPECT_EQ(path, "/auth/login?redirect_uri=" + url_encode(kRedirect));

  HttpReply page = http_->get(path);
  ASSERT_EQ(page.status, 200);
  // The page is the password form, with the redirect echoed into a field, and it refuses to be
  // framed.
  EXPECT_NE(page.body.find("<label for=\"password\">"), std::string::npos);
  EXPECT_NE(page.body.find(std::string("value=\"") + kRedirect + "\""), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");

  // A wrong password shows the form again with an alert, status 401 and no redirect.
  HttpReply wrong = http_->post(
      "/auth/login", "username=alice&password=nope&redirect_uri=" + redirect_escaped(kRedirect),
      {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("role=\"alert\""), std::string::npos);
  EXPECT_TRUE(wrong.header("location").empty());

  // Trades a code for tokens; the redirect sent must equal the one the code was issued for.
  auto exchange = [&](const std::string& code, const std::string& redirect) {
    return http_->post("/auth/callback", json{{"code", code}, {"redirect_uri", redirect}}.dump());
  };

  std::string code = browser_code(kRedirect, "alice-password");
  HttpReply ok = exchange(code, kRedirect);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(http_->get("/auth/me", {bearer(ok.json()["access_token"])}).json()["username"],
            "alice");
  // A code that has been exchanged once is refused.
  EXPECT_EQ(exchange(code, kRedirect).status, 400) << "a code works once";

  std::string bound = browser_code(kRedirect, "alice-password");
  // A wrong redirect fails and also spends the code, so the right redirect afterwards fails too.
  EXPECT_EQ(exchange(bound, "http://127.0.0.1:9999/callback").status, 400);
  EXPECT_EQ(exchange(bound, kRedirect).status, 400) << "a mismatched attempt burns the code";

  std::string late = browser_code(kRedirect, "alice-password");
  advance(std::chrono::minutes(4));
  // Four minutes on the fake clock is past the code's lifetime, and the detail is the same as for
  // an unknown code.
  HttpReply expired = exchange(late, kRedirect);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.json()["detail"], "Invalid or expired sign-in code");

  // Refused at all three steps: other hosts, a host that only begins with the loopback address, a
  // user part before the host, and an empty value. The JSON endpoint answers 422 and the form
  // steps answer 400.
  for (std::string bad : {"https://evil.example/cb", "http://127.0.0.1.evil.example/cb",
                          "http://u@127.0.0.1:8742/cb", ""}) {
    EXPECT_EQ(http_->get("/auth/authorize-url?redirect_uri=" + redirect_escaped(bad)).status, 422)
        << bad;
    EXPECT_EQ(http_->get("/auth/login?redirect_uri=" + redirect_escaped(bad)).status, 400) << bad;
    EXPECT_EQ(
        http_
            ->post("/auth/login",
                   "username=alice&password=alice-password&redirect_uri=" + redirect_escaped(bad),
                   {"Content-Type: application/x-www-form-urlencoded"})
            .status,
        400)
        << bad;
  }
  // A callback body without redirect_uri is a validation error, not a bad code.
  EXPECT_EQ(http_->post("/auth/callback", R"({"code":"x"})").status, 422);
}

TEST_F(ServerTest, BrowserSignInWithAProofKeyNeedsTheVerifierAtTheExchange) {
  start([](Settings& s) { s.auth_provider = "workos"; });
  // The challenge derived from the verifier is sent at the start, and the verifier itself is kept
  // for the exchange.
  const std::string verifier = random_token(48);
  const std::string challenge = pkce_s256(verifier);

  // The challenge rides from the authorize address through the page's form to the code.
  HttpReply url =
      http_->get("/auth/authorize-url?redirect_uri=" + redirect_escaped(kRedirect) +
                 "&state=st8&code_challenge=" + challenge + "&code_challenge_method=S256");
  ASSERT_EQ(url.status, 200) << url.body;
  std::string page_url = url.json()["url"];
  std::string path = page_url.substr(page_url.find("/auth/login"));
  // state is passed through to the page. The method is not, because S256 is the only method
  // accepted, as the 422 cases below show.
  EXPECT_EQ(path, "/auth/login?redirect_uri=" + url_encode(kRedirect) +
                      "&state=st8&code_challenge=" + challenge);
  HttpReply page = http_->get(path);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"code_challenge\" value=\"" + challenge + "\""),
            std::string::npos);

  // An empty optional leaves code_verifier out of the body, which differs from sending an empty
  // string.
  auto exchange = [&](const std::string& code, const std::optional<std::string>& verifier) {
    json body{{"code", code}, {"redirect_uri", kRedirect}};
    if (verifier) body["code_verifier"] = *verifier;
    return http_->post("/auth/callback", body.dump());
  };
  // A code issued with a challenge needs its exact verifier; the challenge sent back as the
  // verifier does not match. A code issued without a challenge needs no verifier and refuses any
  // verifier.
  struct Case {
    const char* name;
    std::string challenge;
    std::optional<std::string> verifier;
    long status;
  } cases[] = {
      {"the right verifier", challenge, verifier, 200},
      {"no verifier", challenge, std::nullopt, 400},
      {"another verifier", challenge, random_token(48), 400},
      {"the challenge itself", challenge, challenge, 400},
      {"a client without a proof key", "", std::nullopt, 200},
      {"a verifier for a code issued without a challenge", "", verifier, 400},
  };
  for (auto& c : cases) {
    std::string code = browser_code(kRedirect, "alice-password", c.challenge);
    HttpReply r = exchange(code, c.verifier);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(http_->get("/auth/me", {bearer(r.json()["access_token"])}).status, 200) << c.name;
    } else {
      EXPECT_EQ(r.json()["detail"], "The code_verifier does not match this sign-in") << c.name;
      // A failed exchange never echoes the real verifier in its reply.
      EXPECT_EQ(r.body.find(verifier), std::string::npos);
      // Any failed exchange spends the code, so even the right verifier cannot use it afterwards.
      EXPECT_EQ(exchange(code, verifier).status, 400) << c.name << ": the code is spent";
    }
  }

  // Refused at the authorize step: the plain method, a challenge that is too short, and a method
  // with no challenge.
  for (const std::string& query : {"&code_challenge=" + challenge + "&code_challenge_method=plain",
                                   std::string("&code_challenge=short&code_challenge_method=S256"),
                                   std::string("&code_challenge_method=S256")}) {
    EXPECT_EQ(http_->get("/auth/authorize-url?redirect_uri=" + redirect_escaped(kRedirect) + query)
                  .status,
              422)
        << query;
  }
  // The form step checks the challenge too, answering 400 as it does for its other bad fields.
  EXPECT_EQ(post_form("/auth/login", "username=alice&password=alice-password&redirect_uri=" +
                                         redirect_escaped(kRedirect) + "&code_challenge=short")
                .status,
            400);
}

TEST_F(ServerTest, PasswordGuessingIsThrottledPerNameAndPerAddress) {
  auto demo = [&](const std::string& user, const std::string& password) {
    return http_->post("/auth/demo/login", json{{"username", user}, {"password", password}}.dump());
  };
  // Five wrong passwords for one name put that name on hold.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(demo("alice", "guess" + std::to_string(i)).status, 401);

  // Locked for a second: even the right password is refused, on both sign-in forms.
  HttpReply held = demo("alice", "alice-password");
  EXPECT_EQ(held.status, 429);
  // Retry-After is in whole seconds, and the first hold lasts one second.
  EXPECT_EQ(held.header("retry-after"), "1");
  EXPECT_EQ(held.json()["detail"], "Too many failed sign-in attempts. Try again in 1 second.");
  HttpReply form = post_form("/auth/login", "username=alice&password=alice-password&redirect_uri=" +
                                                redirect_escaped(kRedirect));
  EXPECT_EQ(form.status, 429);
  EXPECT_EQ(form.header("retry-after"), "1");
  EXPECT_TRUE(form.header("location").empty());
  EXPECT_NE(form.body.find("Too many failed sign-in attempts"), std::string::npos);
  // The hold is per name, so bob signs in while alice is held.
  EXPECT_FALSE(login("bob", "bob-password").empty()) << "other names are not held";

  advance(std::chrono::seconds(1));
  // After the hold ends, one more failure still gets 401, but it doubles the next hold to two
  // seconds.
  EXPECT_EQ(demo("alice", "wrong again").status, 401);
  HttpReply longer = demo("alice", "alice-password");
  EXPECT_EQ(longer.status, 429);
  EXPECT_EQ(longer.header("retry-after"), "2") << "each further failure doubles the wait";
  advance(std::chrono::seconds(2));
  // A success clears the count, so the next five failures all get 401 with no hold.
  EXPECT_EQ(demo("alice", "alice-password").status, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(demo("alice", "x" + std::to_string(i)).status, 401) << "a success starts afresh";
  }

  // An hour later the old failures are forgotten. Names that do not exist are counted the same
  // way, and one address trying many names is held back after 20 failures.
  advance(std::chrono::hours(1));
  // A name with no account is held after five failures, just like a real one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(demo("mallory", "pw").status, 401);
  EXPECT_EQ(demo("mallory", "pw").status, 429);
  // With mallory's five, these fifteen failures make 20 from one address, so bob's right password
  // is then refused with 429.
  for (int i = 0; i < 15; ++i) {
    // Existing names, so the test does not wait for fifteen full-cost hashes.
    std::string name = "user" + std::to_string(i);
    store_->add_user(name, hash_password(name + "-password", PasswordCost::kMinimal), *clock_);
    EXPECT_EQ(demo(name, "pw").status, 401) << i;
  }
  EXPECT_EQ(demo("bob", "bob-password").status, 429);
}

TEST_F(ServerTest, CorsAnswersOnlyThePanelOrigin) {
  // A preflight like the one a browser sends before a POST with Authorization and a JSON body.
  auto preflight = [&](const std::string& origin) {
    return http_->request("OPTIONS", "/live/start", nullptr,
                          {"Origin: " + origin, "Access-Control-Request-Method: POST",
                           "Access-Control-Request-Headers: authorization, content-type"});
  };
  HttpReply ok = preflight("norvane://localhost");
  // The panel origin gets 204, its own origin echoed back, credentials allowed and Authorization
  // listed.
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "norvane://localhost");
  EXPECT_EQ(ok.header("access-control-allow-credentials"), "true");
  EXPECT_NE(ok.header("access-control-allow-headers").find("Authorization"), std::string::npos);

  // Other origins, the literal "null" origin and a local dev server are refused with 403 and no
  // CORS header, for plain requests too.
  for (std::string origin : {"https://evil.example", "null", "http://localhost:5173"}) {
    HttpReply r = preflight(origin);
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_TRUE(r.header("access-control-allow-origin").empty()) << origin;
    EXPECT_EQ(http_->get("/auth/status", {"Origin: " + origin}).status, 403) << origin;
  }
  HttpReply status = http_->get("/auth/status", {kPanel});
  EXPECT_EQ(status.header("access-control-allow-origin"), "norvane://localhost");

  // With dev_origin set, the dev server's origin is echoed as well.
  start([](Settings& s) { s.dev_origin = true; });
  EXPECT_EQ(preflight("http://localhost:5173").header("access-control-allow-origin"),
            "http://localhost:5173");
}

TEST_F(ServerTest, OnlyNamesOfThisServerAreServed) {
  // Loopback names, a LAN address and the configured public name are served, with or without a
  // port and in any letter case of localhost. Names that only begin with an allowed one, broken
  // brackets, bad ports and empty or missing hosts get 421.
  start([](Settings& s) { s.public_hosts = {"norvane.example.lan"}; });
  struct Case {
    std::string header;
    long status;
  } cases[] = {
      {"Host: 127.0.0.1:8787", 200},
      {"Host: localhost:8787", 200},
      {"Host: LocalHost", 200},
      {"Host: [::1]:8787", 200},
      {"Host: 192.168.1.20:8787", 200},
      {"Host: norvane.example.lan:443", 200},
      {"Host: evil.example:8787", 421},
      {"Host: 127.0.0.1.evil.example", 421},
      {"Host: localhost.evil.example:8787", 421},
      {"Host: norvane.example.lan.evil.example", 421},
      {"Host: [::1", 421},
      {"Host: localhost:80a", 421},
      {"Host;", 421},  // an empty value
      {"Host:", 421},  // no Host header at all
  };
  for (auto& c : cases) {
    HttpReply r = http_->get("/auth/status", {c.header, kPanel});
    EXPECT_EQ(r.status, c.status) << c.header;
    // Every refused host gets the same detail.
    if (c.status == 421) {
      EXPECT_EQ(r.json()["detail"], "Unknown host name") << c.header;
    }
  }
}

TEST_F(ServerTest, PrepsArePagedAndPrivate) {
  std::string alice = login("alice", "alice-password");
  std::string bob = login("bob", "bob-password");

  json all = http_->get("/preps?page=1&page_size=50", {bearer(alice)}).json();
  // Every new user starts with three sample preps.
  ASSERT_EQ(all["sessions"].size(), 3u) << "a new user starts with the samples";
  for (auto& p : all["sessions"]) {
    for (auto* key : {"id", "candidate_name", "role_family", "company_name", "stage", "prep_status",
                      "status"}) {
      EXPECT_TRUE(p.contains(key)) << key;
    }
  }
  // Page 2 with a page size of 2 holds only the third prep, while total still counts all three.
  json page2 = http_->get("/preps?page=2&page_size=2", {bearer(alice)}).json();
  ASSERT_EQ(page2["sessions"].size(), 1u);
  EXPECT_EQ(page2["total"], 3);
  EXPECT_EQ(page2["sessions"][0]["id"], all["sessions"][2]["id"]);

  // A page of zero or a non-number, and a page size of 0, above 100 or fractional, are validation
  // errors with a detail.
  for (std::string q : {"page=0", "page=x", "page_size=101", "page_size=0", "page_size=1.5"}) {
    HttpReply r = http_->get("/preps?" + q, {bearer(alice)});
    EXPECT_EQ(r.status, 422) << q;
    EXPECT_TRUE(r.json().contains("detail")) << q;
  }
  EXPECT_EQ(http_->get("/preps").status, 401);

  // One second on the clock makes the new prep newer than the samples, so it lists first.
  advance(std::chrono::seconds(1));
  json prep = {{"candidate_name", "Grace Hopper"},
               {"role_family", "swe_backend"},
               {"probe_plan", {{{"text", "Compilers"}, {"questions", {"Why COBOL?"}}}}}};
  // The body is a JSON array of preps, and a stored batch answers 201.
  HttpReply added = http_->post("/preps", json::array({prep}).dump(), {bearer(alice)});
  ASSERT_EQ(added.status, 201) << added.body;
  json listed = http_->get("/preps", {bearer(alice)}).json();
  EXPECT_EQ(listed["sessions"][0]["candidate_name"], "Grace Hopper") << "newest first";
  // Bob's own list is unaffected.
  EXPECT_EQ(http_->get("/preps", {bearer(bob)}).json()["total"], 3);

  // A list with one faulty prep stores none of them.
  json broken = json::array({prep, {{"candidate_name", 5}}});
  // The second item's name is a number, and the detail names it by array index and field.
  HttpReply refused = http_->post("/preps", broken.dump(), {bearer(alice)});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json()["detail"], "preps[1].candidate_name must be a string");
  // Total stays at 4: the valid first item of the refused batch was not stored either.
  EXPECT_EQ(http_->get("/preps", {bearer(alice)}).json()["total"], 4);
  EXPECT_EQ(http_->post("/preps", "{", {bearer(alice)}).status, 400);
}

TEST_F(ServerTest, LiveSessionStartResumeAndEnd) {
  std::string alice = login("alice", "alice-password");
  std::string bob = login("bob", "bob-password");
  std::string prep = first_prep(alice);

  // A session with no prep, in transcription mode, has no seeded question and nothing to resume.
  json free_call = start_live(alice, {{"resume_existing", true}, {"mode", "transcription"}});
  EXPECT_EQ(free_call["session_mode"], "transcription");
  EXPECT_TRUE(free_call["seeded_ask"].is_null());
  EXPECT_TRUE(free_call["prep_id"].is_null());
  EXPECT_EQ(free_call["resumed"], false);

  // A copilot session on a prep is filled from that prep and seeded with the first question of its
  // first section.
  json s = start_live(alice, {{"prep_id", prep}, {"resume_existing", true}, {"mode", "copilot"}});
  std::string id = s["live_session_id"];
  EXPECT_EQ(s["session_mode"], "copilot");
  EXPECT_EQ(s["candidate_name"], "Maya Chen");
  EXPECT_EQ(s["role_family"], "swe_backend");
  EXPECT_EQ(s["opener_segments"].size(), 2u);
  EXPECT_EQ(s["seeded_ask"]["question"], s["probe_plan"][0]["questions"][0]["question"]);
  EXPECT_EQ(s["seeded_ask"]["section_label"], "Background");
  EXPECT_EQ(s["state"]["section_idx"], 0);
  EXPECT_EQ(s["turns"], json::array());
  // Only one session stays open per user: starting the prep's session ended the free call, so its
  // turns now get 409.
  EXPECT_EQ(http_
                ->post("/live/" + free_call["live_session_id"].get<std::string>() + "/turn",
                       R"({"role":"candidate","text":"hi"})", {bearer(alice)})
                .status,
            409)
      << "starting another session ended the free call";

  turn(alice, id, "interviewer", "Tell me about your last project.", 1'000);
  turn(alice, id, "candidate", "I rebuilt our billing pipeline.", 60'000);

  // Resume: same session, its turns in order, its mode even when another is asked for.
  json again =
      start_live(alice, {{"prep_id", prep}, {"resume_existing", true}, {"mode", "transcription"}});
  // The second start resumes the open session instead of creating one, and keeps copilot even
  // though transcription was asked for.
  EXPECT_EQ(again["live_session_id"], id);
  EXPECT_EQ(again["resumed"], true);
  EXPECT_EQ(again["session_mode"], "copilot");
  ASSERT_EQ(again["turns"].size(), 2u);
  EXPECT_EQ(again["turns"][0]["seq"], 1);
  EXPECT_EQ(again["turns"][1]["role"], "candidate");
  EXPECT_EQ(again["turns"][1]["text"], "I rebuilt our billing pipeline.");

  // Another user sees none of it.
  std::string base = "/live/" + id;
  // Bob gets 404, not 403, on alice's session and prep, so another user's ids look the same as
  // unknown ones.
  EXPECT_EQ(http_->post(base + "/turn", R"({"role":"candidate","text":"x"})", {bearer(bob)}).status,
            404);
  EXPECT_EQ(http_->post(base + "/end", "", {bearer(bob)}).status, 404);
  EXPECT_EQ(http_->get(base + "/suggest", {bearer(bob)}).status, 404);
  EXPECT_EQ(http_->post("/live/start", json{{"prep_id", prep}}.dump(), {bearer(bob)}).status, 404);
  // A null prep_id is accepted and means no prep.
  json bobs = start_live(bob, {{"resume_existing", true}, {"prep_id", nullptr}});
  EXPECT_NE(bobs["live_session_id"], id);

  // Malformed JSON is 400. Well-formed bodies with a bad mode, wrong types, blank text, or a
  // spoken_at_ms that is not a number or is negative are 422.
  struct Bad {
    const char* path;
    std::string body;
    long status;
  } bad[] = {
      {"/live/start", "{", 400},
      {"/live/start", R"({"mode":"karaoke"})", 422},
      {"/live/start", R"({"prep_id":true})", 422},
      {"/live/start", R"({"resume_existing":"yes"})", 422},
      {"turn", "not json", 400},
      {"turn", R"({"text":"hello"})", 422},
      {"turn", R"({"role":"candidate"})", 422},
      {"turn", R"({"role":"candidate","text":42})", 422},
      {"turn", R"({"role":"candidate","text":"   "})", 422},
      {"turn", R"({"role":"candidate","text":"hi","spoken_at_ms":"noon"})", 422},
      {"turn", R"({"role":"candidate","text":"hi","spoken_at_ms":-5})", 422},
      {"turn", R"({"role":"candidate","text":"hi","is_final":"yes"})", 422},
  };
  for (auto& b : bad) {
    // "turn" stands for this session's turn path.
    std::string path = std::string(b.path) == "turn" ? base + "/turn" : b.path;
    HttpReply r = http_->post(path, b.body, {bearer(alice)});
    EXPECT_EQ(r.status, b.status) << b.path << " " << b.body;
    EXPECT_TRUE(r.json().contains("detail")) << b.body;
  }
  // Without a bearer token each live endpoint is 401, even with an empty object as the body.
  for (std::string path : {std::string("/live/start"), base + "/turn", base + "/end"}) {
    EXPECT_EQ(http_->post(path, "{}").status, 401) << path;
  }
  EXPECT_EQ(
      http_->post("/live/nope/turn", R"({"role":"candidate","text":"x"})", {bearer(alice)}).status,
      404);
  // Resuming shows only the two earlier turns, so none of the refused posts stored anything.
  EXPECT_EQ(start_live(alice, {{"prep_id", prep}, {"resume_existing", true}})["turns"].size(), 2u)
      << "refused turns left nothing behind";

  EXPECT_EQ(http_->post(base + "/end", "", {bearer(alice)}).status, 200);
  // Ending a session that has already ended answers 200 again.
  EXPECT_EQ(http_->post(base + "/end", "", {bearer(alice)}).status, 200) << "ending twice is fine";
  HttpReply late =
      http_->post(base + "/turn", R"({"role":"candidate","text":"x"})", {bearer(alice)});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.json()["detail"], "This live session has ended");
  // An ended session is not resumed; a new one starts.
  EXPECT_EQ(start_live(alice, {{"prep_id", prep}, {"resume_existing", true}})["resumed"], false);
}

TEST_F(ServerTest, TurnsGetSequenceNumbersMergeAndMarkOpenerLines) {
  std::string alice = login("alice", "alice-password");
  json s = start_live(alice, {{"prep_id", first_prep(alice)}, {"mode", "copilot"}});
  std::string id = s["live_session_id"];
  std::string intro = s["opener_segments"][0]["text"];
  // Times are set relative to the clock at start, so pieces fall both before and after it.
  std::int64_t now = *clock_;

  json t1 = turn(alice, id, "interviewer", intro, now - 8000);
  EXPECT_EQ(t1["seq"], 1);
  EXPECT_EQ(t1["revised"], false);
  // An interviewer turn whose text matches an opener segment marks that segment as read aloud and
  // reports it by its key.
  EXPECT_EQ(t1["read_aloud_newly_done"], json::array({"intro"}));
  EXPECT_EQ(turn(alice, id, "candidate", "Hello!", now - 6000)["read_aloud_newly_done"],
            json::array());
  json again = turn(alice, id, "interviewer", intro, now - 4000);
  EXPECT_EQ(again["seq"], 3);
  EXPECT_EQ(again["read_aloud_newly_done"], json::array()) << "an opener line counts once";

  // At now + 500 and now + 2500, a candidate piece two seconds after the previous one merges into
  // it. The turn keeps its id, seq and start, and the texts are joined with a space.
  json c1 = turn(alice, id, "candidate", "Sure, I built a queue", now + 500);
  EXPECT_EQ(c1["seq"], 4);
  json c2 = turn(alice, id, "candidate", "system in Go for payments.", now + 2500);
  EXPECT_EQ(c2["revised"], true);
  EXPECT_EQ(c2["id"], c1["id"]);
  EXPECT_EQ(c2["seq"], 4);
  EXPECT_EQ(c2["text"], "Sure, I built a queue system in Go for payments.");
  EXPECT_EQ(c2["spoken_at_ms"], now + 500) << "a merged turn keeps its start";

  // Thirty seconds is too long a gap, so the next piece starts a new turn.
  advance(std::chrono::seconds(30));
  json c3 = turn(alice, id, "candidate", "Later, another thought.", *clock_);
  EXPECT_EQ(c3["revised"], false) << "too long after the last piece";
  EXPECT_EQ(c3["seq"], 5);
  EXPECT_EQ(turn(alice, id, "interviewer", "Thanks.", *clock_ + 100)["seq"], 6);
  EXPECT_EQ(turn(alice, id, "candidate", "You're welcome.", *clock_ + 200)["seq"], 7)
      << "another speaker in between starts a new turn";
  // spoken_at_ms 0 means no start time was given.
  json unstamped = turn(alice, id, "candidate", "Anyway.", 0);
  EXPECT_EQ(unstamped["spoken_at_ms"], clock_->load()) << "no start time: the server's time";
  EXPECT_EQ(unstamped["seq"], 8);

  json resumed = start_live(alice, {{"prep_id", s["prep_id"]}, {"resume_existing", true}});
  EXPECT_EQ(resumed["state"]["read_aloud_done"], json::array({"intro"}));
  ASSERT_EQ(resumed["turns"].size(), 8u);
  EXPECT_EQ(resumed["turns"][3]["text"], "Sure, I built a queue system in Go for payments.");
}

// A retried post (its answer was lost) carries the same client id: it is answered with what the
// first one stored and adds nothing, even when both arrive at once.
TEST_F(ServerTest, ATurnPostedAgainWithItsClientIdIsStoredOnce) {
  std::string alice = login("alice", "alice-password");
  json s = start_live(alice, {{"prep_id", first_prep(alice)}, {"mode", "copilot"}});
  std::string id = s["live_session_id"];
  std::string intro = s["opener_segments"][0]["text"];
  auto post = [&](const std::string& session, json body) {
    return http_->post("/live/" + session + "/turn", body.dump(), {bearer(alice)});
  };
  auto turn_with = [&](const std::string& client_id, const std::string& role,
                       const std::string& text, std::int64_t at) {
    HttpReply r = post(
        id, {{"role", role}, {"text", text}, {"spoken_at_ms", at}, {"client_turn_id", client_id}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  // Counts stored turns directly in the store, up to 100.
  auto rows = [&] { return store_->recent_turns(id, 100).size(); };

  json first = turn_with("c-1", "interviewer", intro, 1000);
  EXPECT_EQ(first["read_aloud_newly_done"], json::array({"intro"}));
  // The repeat gets back exactly the same JSON as the first answer.
  EXPECT_EQ(turn_with("c-1", "interviewer", intro, 1000), first) << "the same answer again";
  // A different role and text under the same id still return the first answer and store nothing.
  EXPECT_EQ(turn_with("c-1", "candidate", "a different body", 1500), first)
      << "the id decides, not the body";
  EXPECT_EQ(rows(), 1u);

  // A post merged into the turn before it: its repeat says so, with the turn as it is now.
  json opened = turn_with("c-2", "candidate", "Sure, I built a queue", 2000);
  // c-3 merges into the turn that c-2 opened. Repeating c-2 then returns that turn's current
  // merged text, with revised false as in its first answer.
  json merged = turn_with("c-3", "candidate", "system in Go.", 3000);
  EXPECT_EQ(merged["revised"], true);
  EXPECT_EQ(turn_with("c-3", "candidate", "system in Go.", 3000), merged);
  json again = turn_with("c-2", "candidate", "Sure, I built a queue", 2000);
  EXPECT_EQ(again["id"], opened["id"]);
  EXPECT_EQ(again["revised"], false);
  EXPECT_EQ(again["text"], "Sure, I built a queue system in Go.");
  EXPECT_EQ(rows(), 2u);

  // Eight posts of one id at the same moment: one row, one answer.
  std::vector<json> answers(8);
  // Each thread uses its own HttpClient because one client must not be shared between threads. All
  // eight must get the same answer and store one row.
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      HttpClient own(server_->base_url());
      answers[i] = own.post("/live/" + id + "/turn",
                            json{{"role", "interviewer"},
                                 {"text", "Tell me more."},
                                 {"spoken_at_ms", 9000},
                                 {"client_turn_id", "c-at-once"}}
                                .dump(),
                            {bearer(alice)})
                       .json();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& a : answers) EXPECT_EQ(a, answers[0]);
  // seq 3, because two turns exist so far: the intro and the merged candidate turn.
  EXPECT_EQ(answers[0]["seq"], 3);
  EXPECT_EQ(rows(), 3u);

  // Posts without an id are stored each time, as always; ids are per session.
  turn(alice, id, "candidate", "Sure.", 10000);
  // Posts without client_turn_id are stored every time, even when the text repeats an earlier
  // turn.
  turn(alice, id, "interviewer", "Tell me more.", 11000);
  EXPECT_EQ(rows(), 5u);
  // Starting this session ends the first one. Here c-1 is new, because ids only count within their
  // own session.
  std::string other = start_live(alice, {{"mode", "transcription"}})["live_session_id"];
  HttpReply elsewhere =
      post(other, {{"role", "interviewer"}, {"text", "Hi"}, {"client_turn_id", "c-1"}});
  EXPECT_EQ(elsewhere.json()["seq"], 1);
  EXPECT_NE(elsewhere.json()["id"], first["id"]);

  // The first session ended when the second started: a repeat is still answered, a new post not.
  EXPECT_EQ(turn_with("c-1", "interviewer", intro, 1000), first);
  // The repeat above is answered even though its session has ended; only a new id gets 409.
  EXPECT_EQ(
      post(id, {{"role", "candidate"}, {"text", "Late."}, {"client_turn_id", "c-new"}}).status,
      409);

  // Refused ids: not a string, empty, 129 characters, or containing a space, a non-ASCII letter or
  // a tab. 128 characters is the longest accepted.
  for (const json& bad : {json(42), json(""), json(std::string(129, 'a')), json("two words"),
                          json("caf\u00e9"), json("tab\there")}) {
    HttpReply r = post(other, {{"role", "candidate"}, {"text", "x"}, {"client_turn_id", bad}});
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_NE(r.json()["detail"].get<std::string>().find("client_turn_id"), std::string::npos);
  }
  EXPECT_EQ(
      post(other, {{"role", "candidate"}, {"text", "x"}, {"client_turn_id", std::string(128, 'a')}})
          .status,
      200);
}

// A database from before client ids gains them when opened.
TEST_F(ServerTest, ADatabaseFromBeforeClientIdsTakesThem) {
  TearDown();
  store_.reset();
  {
    auto c = open_connection(db_.target());
    // Takes the schema back to version 4, before client ids, and leaves the session and turn
    // tables in place.
    c->exec("DROP TABLE speech_keys; DROP TABLE sign_in_failures; DROP TABLE live_turn_posts");
    c->exec(kDropCopilotColumns);
    set_schema_version(*c, 4);
  }
  store_ = std::make_unique<Store>(db_.target());
  start();
  std::string alice = login("alice", "alice-password");
  std::string id = start_live(alice, {{"mode", "transcription"}})["live_session_id"];
  json body = {{"role", "candidate"}, {"text", "Once."}, {"client_turn_id", "k"}};
  // The same id posted twice must store one turn once the migration has run.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(http_->post("/live/" + id + "/turn", body.dump(), {bearer(alice)}).status, 200);
  }
  EXPECT_EQ(store_->recent_turns(id, 10).size(), 1u);
}

TEST_F(ServerTest, SuggestionsStreamAsServerSentEvents) {
  std::string alice = login("alice", "alice-password");
  json s = start_live(alice, {{"prep_id", first_prep(alice)}, {"mode", "copilot"}});
  std::string id = s["live_session_id"];
  std::string path = "/live/" + id + "/suggest";

  turn(alice, id, "interviewer", "Walk me through the system you are proudest of.", 1000);
  turn(alice, id, "candidate", "I built a payment queue that handled a million events a day.",
       9000);

  // kPanel adds the origin, so the stream reply carries the CORS header too.
  HttpReply r = http_->get(path, {bearer(alice), kPanel});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("access-control-allow-origin"), "norvane://localhost");
  auto events = parse_sse(r.body);
  // The order is meta first, then token events, then done.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().name, "meta");
  EXPECT_EQ(events.back().name, "done");
  const json& meta = events.front().data;
  EXPECT_EQ(meta["mode"], "ask");
  EXPECT_EQ(meta["buddy_status"], "ready");
  // The start seeded question 0, so the first suggestion moves on to question 1.
  EXPECT_EQ(meta["ask"]["question"], s["probe_plan"][0]["questions"][1]["question"])
      << "the seeded question was the first";
  EXPECT_EQ(meta["state"]["section_idx"], 0);
  std::string streamed;
  // Each event between meta and done is a token for the ask field, and the tokens joined together
  // equal the full question.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "token");
    EXPECT_EQ(events[i].data["field"], "ask");
    streamed += events[i].data["text"].get<std::string>();
  }
  EXPECT_GT(events.size(), 4u) << "streamed word by word";
  EXPECT_EQ(streamed, meta["ask"]["question"]);

  // The candidate asks the interviewer something: a reply streams into the answer field.
  turn(alice, id, "candidate", "Happy to. Which team would I join?", 60000);
  // A question from the candidate switches to answer mode, and the answer is the prep's matching
  // note.
  events = parse_sse(http_->get(path, {bearer(alice)}).body);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].data["mode"], "answer");
  EXPECT_EQ(events[0].data["buddy_status"], "answering");
  EXPECT_EQ(events[0].data["answer"]["say"], sample_note("What the team works on"))
      << "the prep's own note, word for word";
  EXPECT_EQ(events[1].data["field"], "answer");

  // Mid-answer: hold, without tokens; "Next" (force) still moves to the next question.
  turn(alice, id, "candidate", "Mostly we were sharding the ledger and", 120000);
  // A candidate turn that stops mid-sentence gets hold with a reason, and only meta and done are
  // sent, with no tokens.
  events = parse_sse(http_->get(path, {bearer(alice)}).body);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["mode"], "hold");
  EXPECT_EQ(events[0].data["gate"]["reason"], "Candidate is still answering");
  EXPECT_EQ(events[1].name, "done");
  // force=true skips the hold and moves to the next section's first question.
  events = parse_sse(http_->get(path + "?force=true", {bearer(alice)}).body);
  EXPECT_EQ(events[0].data["mode"], "ask");
  EXPECT_EQ(events[0].data["ask"]["section_label"], "System design");
  EXPECT_EQ(events[0].data["state"]["section_idx"], 1);

  HttpReply unauth = http_->get(path);
  EXPECT_EQ(unauth.status, 401);
  // Suggestions need copilot mode, so transcription sessions get 409.
  json plain = start_live(alice, {{"mode", "transcription"}});
  HttpReply refused = http_->get(
      "/live/" + plain["live_session_id"].get<std::string>() + "/suggest", {bearer(alice)});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["detail"], "Suggestions are only available in copilot sessions");
}

// A suggestion stream waits for its next word on a network thread: a user's open streams hold
// no worker, so others are answered while they stream, and past their share the next is 429.
TEST_F(ServerTest, SuggestionStreamsHoldNoWorkerAndAreCappedPerUser) {
  start([](Settings& s) {
    // Three seconds per word keeps every stream open for the whole test. With two workers, the bob
    // turns below could not be served if streams held workers.
    s.token_delay_ms = 3000;
    s.limits.workers = 2;
  });
  std::string alice = login("alice", "alice-password");
  json s = start_live(alice, {{"prep_id", first_prep(alice)}, {"mode", "copilot"}});
  std::string id = s["live_session_id"];
  turn(alice, id, "candidate", "I built a payment queue that handled a million events a day.",
       1000);
  // A raw request, so that each stream stays open on its own connection while the test reads only
  // the status line.
  const std::string request = "GET /live/" + id + "/suggest HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Authorization: Bearer " + alice + "\r\n\r\n";
  auto open_stream = [&] {
    auto c = std::make_unique<testing::RawConnection>(port_);
    c->send(request);
    // Waits up to 20 seconds for the status line and leaves the connection open, which keeps the
    // stream running.
    return std::pair{c->read_status(std::chrono::seconds(20)), std::move(c)};
  };

  std::vector<std::unique_ptr<testing::RawConnection>> held;
  // Eight open streams is alice's share, so the next request is refused.
  for (int i = 0; i < 8; ++i) {
    auto [status, c] = open_stream();
    ASSERT_EQ(status, 200) << "stream " << i;
    held.push_back(std::move(c));
  }
  HttpReply refused = http_->get("/live/" + id + "/suggest", {bearer(alice)});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_NE(refused.json()["detail"].get<std::string>().find("Too many suggestion streams"),
            std::string::npos);

  std::string bob = login("bob", "bob-password");
  std::string other = start_live(bob, {{"mode", "transcription"}})["live_session_id"];
  // Six turns for bob are served while eight streams are open on two workers.
  for (int i = 0; i < 6; ++i) turn(bob, other, "candidate", "Turn " + std::to_string(i), 1000 * i);

  // A stream whose client left gives its place back once its next word finds nobody.
  held.clear();
  int status = 0;
  // Closing the connections frees no place at once. A stream finds its client gone only when its
  // next word fails to send, up to three seconds later, so the loop retries every 200 ms, up to
  // 100 times.
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    auto [got, c] = open_stream();
    status = got;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ServerTest, SpeechCredentialsWaitForTheSpeechService) {
  std::string alice = login("alice", "alice-password");
  EXPECT_EQ(http_->get("/live/stt-credentials").status, 401);
  HttpReply r = http_->get("/live/stt-credentials", {bearer(alice)});
  // With the issuer left unset, credentials answer 503 and name the speech service.
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.json()["detail"].get<std::string>().find("speech service"), std::string::npos);

  // The issuer receives the user and the digest of the access token that was used, so a key can be
  // tied to one sign-in. This one writes both into the key so the test can check them.
  speech_ = [](const User& u, const std::string& access_digest) {
    return std::optional<std::string>("key-for-" + u.username + "-" + access_digest);
  };
  // Restarting makes the server use the new issuer.
  start();
  EXPECT_EQ(http_->get("/live/stt-credentials", {bearer(alice)}).json()["api_key"],
            "key-for-alice-" + secret_digest(alice));

  // No key for that sign-in (it ended meanwhile, or it is the web app's cookie): 401.
  speech_ = [](const User&, const std::string&) { return std::optional<std::string>(); };
  // When the issuer returns no key, the request answers 401.
  start();
  EXPECT_EQ(http_->get("/live/stt-credentials", {bearer(alice)}).status, 401);
}

TEST_F(ServerTest, UnknownPathsAnswerWithDetail) {
  HttpReply r = http_->get("/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Not Found");
}

TEST_F(ServerTest, RestartKeepsUsersPrepsSessionsAndTurns) {
  std::string alice = login("alice", "alice-password");
  std::string prep = first_prep(alice);
  json s = start_live(alice, {{"prep_id", prep}, {"mode", "copilot"}, {"resume_existing", true}});
  turn(alice, s["live_session_id"], "candidate", "Before the restart.", 1000);

  // The server and the store are closed and then reopened on the same file.
  TearDown();
  store_.reset();
  store_ = std::make_unique<Store>(db_.target());
  start();

  // The old token still works, and a new login sees the same prep and resumes the same session
  // with its turn.
  EXPECT_EQ(http_->get("/auth/me", {bearer(alice)}).status, 200) << "tokens survive";
  std::string fresh = login("alice", "alice-password");
  EXPECT_EQ(first_prep(fresh), prep);
  json again = start_live(fresh, {{"prep_id", prep}, {"resume_existing", true}});
  EXPECT_EQ(again["live_session_id"], s["live_session_id"]);
  ASSERT_EQ(again["turns"].size(), 1u);
  EXPECT_EQ(again["turns"][0]["text"], "Before the restart.");
}

// The real executable: first start prints a password once, the user commands work, and a
// restart keeps the account.
std::unique_ptr<ServerProcess> server_process(const std::vector<std::string>& args,
                                              const std::string& stdin_text = "") {
  // Runs the server executable whose path the build defines, with args, and feeds stdin_text to
  // its standard input.
  return std::make_unique<ServerProcess>(NORVANE_SERVER_EXE, args, stdin_text);
}

TEST(ServerExecutable, FirstStartPasswordUserCommandsAndRestart) {
  // This test has no fixture, so it sets up curl's global state itself.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestDatabase dir("data/norvane.db");
  const std::string db = dir.target();
  // The server prints the address it bound, and the base URL is taken from that line because the
  // port is chosen at start.
  const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
  auto serve = [&] { return server_process({"--db", db, "--listen", "127.0.0.1:0"}); };
  auto login = [](const std::string& base, const std::string& user, const std::string& pw) {
    HttpClient c(base);
    return c.post("/auth/demo/login", json{{"username", user}, {"password", pw}}.dump()).status;
  };

  auto first = serve();
  // wait_for returns an empty match if the line never appears; stderr is shown in that case.
  auto m = first->wait_for(listening);
  ASSERT_FALSE(m.empty()) << first->err_text;
  std::string base = m[1];
  std::smatch pw;
  // The generated password is printed once, on stdout.
  ASSERT_TRUE(std::regex_search(first->out_text, pw,
                                std::regex("user \"norvane_admin\" with password: ([a-z0-9-]+)")))
      << first->out_text;
  std::string password = pw[1];
  // The password must not appear on stderr.
  EXPECT_EQ(first->err_text.find(password), std::string::npos) << "the password is not logged";
  EXPECT_EQ(login(base, "norvane_admin", password), 200);
  // SIGTERM must end the server with exit status 0.
  EXPECT_EQ(first->stop(SIGTERM), 0);

  // A short password is refused before anything changes: "dana" is added below, and the
  // admin's password still works after the restart.
  for (auto [cmd, name] : {std::pair{"add", "dana"}, std::pair{"reset", "norvane_admin"}}) {
    // Both add and reset read a password that is too short from stdin and must exit with 1 and a
    // length message.
    auto weak = server_process({"--db", db, "user", cmd, name, "--password-stdin"}, "password\n");
    EXPECT_EQ(weak->stop(0), 1) << cmd;
    EXPECT_NE(weak->err_text.find("the password needs at least 12 characters"), std::string::npos)
        << weak->err_text;
  }
  {
    auto add =
        server_process({"--db", db, "user", "add", "dana", "--password-stdin"}, "dana-password\n");
    EXPECT_EQ(add->stop(0), 0);  // signal 0: only wait
  }
  // Writes a file holding one prep into the test directory, for import-preps.
  std::ofstream(dir.file("preps.json")) << R"([{"candidate_name":"Imported One"}])";
  {
    auto imp = server_process({"--db", db, "import-preps", "dana", dir.file("preps.json")});
    EXPECT_EQ(imp->stop(0), 0);
    EXPECT_NE(imp->out_text.find("Imported 1 prep"), std::string::npos) << imp->out_text;
  }

  auto second = serve();
  m = second->wait_for(listening);
  ASSERT_FALSE(m.empty()) << second->err_text;
  base = m[1];
  // A later start prints no password line, because the admin account already exists.
  EXPECT_EQ(second->out_text.find("password"), std::string::npos) << "printed on first start only";
  EXPECT_EQ(login(base, "norvane_admin", password), 200) << "the restart kept the user";
  EXPECT_EQ(login(base, "dana", "dana-password"), 200);
  {
    HttpClient c(base);
    std::string token =
        c.post("/auth/demo/login", R"({"username":"dana","password":"dana-password"})")
            .json()["access_token"];
    json preps = c.get("/preps", {bearer(token)}).json();
    EXPECT_EQ(preps["sessions"][0]["candidate_name"], "Imported One");
  }

  // reset without --password-stdin prints a new generated password. The running server refuses the
  // old password at once.
  auto reset = server_process({"--db", db, "user", "reset", "norvane_admin"});
  EXPECT_EQ(reset->stop(0), 0);
  std::smatch fresh;
  ASSERT_TRUE(std::regex_search(reset->out_text, fresh, std::regex("Password: ([a-z0-9-]+)")));
  EXPECT_EQ(login(base, "norvane_admin", password), 401);
  EXPECT_EQ(login(base, "norvane_admin", fresh[1]), 200);
  EXPECT_EQ(second->stop(SIGTERM), 0);
}

TEST(ServerExecutable, EachSignInGetsItsOwnSpeechKeyEndedWithIt) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestDatabase dir;
  const std::string db = dir.target();
  // Sent on stdin to create both users; it meets the 12-character minimum.
  const std::string password = "a-password-long-enough";
  for (const char* name : {"ann", "ben"}) {
    auto add =
        server_process({"--db", db, "user", "add", name, "--password-stdin"}, password + "\n");
    EXPECT_EQ(add->stop(0), 0);
  }
  auto server =
      server_process({"--db", db, "--listen", "127.0.0.1:0", "--speech-max-streams", "8"});
  // The speech service line comes before the HTTP line, and the pattern captures both ports across
  // whatever lies between them.
  const auto m = server->wait_for(
      std::regex("speech service listening on ws://127\\.0\\.0\\.1:([0-9]+)[\\s\\S]*"
                 "listening on (http://127\\.0\\.0\\.1:[0-9]+)"));
  ASSERT_FALSE(m.empty()) << server->err_text;
  const auto speech_port = static_cast<uint16_t>(std::stoi(m[1]));
  HttpClient c(m[2]);
  auto sign_in = [&](const char* user) {
    return c.post("/auth/demo/login", json{{"username", user}, {"password", password}}.dump())
        .json()
        .value("access_token", "");
  };
  auto key_for = [&](const std::string& token) {
    return c.get("/live/stt-credentials", {bearer(token)}).json().value("api_key", "");
  };
  // The speech service's answer to an upgrade request that uses the key: 101 accepts it and 401
  // refuses it.
  auto upgrade = [&](const std::string& key) {
    return stt::UpgradeProbe(speech_port, key).status();
  };

  // Two sign-ins for ann and one for ben, and each fetches its own key.
  const std::string ann_desk = sign_in("ann"), ann_laptop = sign_in("ann"), ben = sign_in("ben");
  const std::string k_desk = key_for(ann_desk), k_laptop = key_for(ann_laptop),
                    k_ben = key_for(ben);
  EXPECT_NE(k_desk, k_laptop);
  EXPECT_NE(k_desk, k_ben);
  for (const auto* k : {&k_desk, &k_laptop, &k_ben}) EXPECT_EQ(upgrade(*k), 101);

  // Signing out one sign-in ends only that sign-in's key.
  EXPECT_EQ(c.post("/auth/logout", "", {bearer(ann_desk)}).status, 200);
  EXPECT_EQ(upgrade(k_desk), 401) << "signing out ends the sign-in's key";
  EXPECT_EQ(upgrade(k_laptop), 101) << "the user's other sign-in keeps its own";
  EXPECT_EQ(upgrade(k_ben), 101);
  EXPECT_EQ(c.get("/live/stt-credentials", {bearer(ann_desk)}).status, 401);

  // A password reset run from the command line while the server is running ends every key that ben
  // has.
  auto reset = server_process({"--db", db, "user", "reset", "ben"});
  EXPECT_EQ(reset->stop(0), 0);
  EXPECT_EQ(upgrade(k_ben), 401) << "a password reset ends every sign-in and its keys";
  EXPECT_EQ(upgrade(k_laptop), 101);

  EXPECT_EQ(server->stop(SIGTERM), 0);
  // After the server stops, none of the keys may appear in its stderr.
  for (const auto* k : {&k_desk, &k_laptop, &k_ben}) {
    EXPECT_EQ(server->err_text.find(*k), std::string::npos) << "a key in the log";
  }
}

}  // namespace
}  // namespace norvane::server
