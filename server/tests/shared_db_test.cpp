// Two norvane-server processes on one database serve the same users interchangeably: whatever
// one server issued or counted, the other sees.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"
#include "test_database.h"
#include "upgrade_probe.h"

namespace norvane::server {
namespace {

using nlohmann::json;
using testing::bearer;
using testing::HttpClient;
using testing::HttpReply;
using testing::ServerProcess;

constexpr const char* kPassword = "a-password-long-enough";

// One norvane-server on the shared database, its API and (unless turned off) speech ports.
struct Server {
  Server(const std::string& db, bool speech, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--db", db, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (speech) {
      args.insert(args.end(), {"--speech-max-streams", "2"});
    } else {
      args.push_back("--no-speech");
    }
    process = std::make_unique<ServerProcess>(NORVANE_SERVER_EXE, args);
    const auto m = process->wait_for(std::regex(
        std::string(speech ? "speech service listening on ws://127\\.0\\.0\\.1:([0-9]+)" : "()") +
        "[\\s\\S]*listening on (http://127\\.0\\.0\\.1:[0-9]+)"));
    if (m.empty()) throw std::runtime_error("the server did not start: " + process->err_text);
    if (speech) speech_port = static_cast<uint16_t>(std::stoi(m[1]));
    base = m[2];
    http = std::make_unique<HttpClient>(base);
  }
  ~Server() { process->stop(SIGTERM); }

  std::unique_ptr<ServerProcess> process;
  std::string base;
  std::unique_ptr<HttpClient> http;  // for the test's own thread
  uint16_t speech_port = 0;
};

class SharedDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  SharedDatabase() {
    for (const char* name : {"ann", "ben"}) {
      ServerProcess add(NORVANE_SERVER_EXE, {"--db", db_, "user", "add", name, "--password-stdin"},
                        std::string(kPassword) + "\n");
      if (add.stop(0) != 0) throw std::runtime_error("user add failed: " + add.err_text);
    }
  }

  static HttpReply sign_in(Server& s, const std::string& user, const std::string& password,
                           const HttpClient::Headers& headers = {}) {
    return s.http->post("/auth/demo/login", json{{"username", user}, {"password", password}}.dump(),
                        headers);
  }

  testing::TestDatabase database_;
  const std::string db_ = database_.target();
};

// The refresh cookie's value from a sign-in's answer.
std::string refresh_cookie(const HttpReply& r) {
  std::smatch m;
  const std::string set = r.header("set-cookie");
  if (!std::regex_search(set, m, std::regex("norvane_refresh=([^;]+)"))) return "";
  return m[1];
}

std::vector<testing::SseEvent> suggest(Server& s, const std::string& token, const std::string& id,
                                       bool force = false) {
  return testing::parse_sse(
      s.http->get("/live/" + id + "/suggest" + (force ? "?force=true" : ""), {bearer(token)}).body);
}

TEST_F(SharedDatabase, SignInOnOneTurnsOnTheOtherSuggestionsOnTheFirst) {
  Server a(db_, true), b(db_, true);
  HttpReply signed_in = sign_in(a, "ann", kPassword);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string token = signed_in.json()["access_token"];
  const std::string cookie = refresh_cookie(signed_in);
  ASSERT_FALSE(cookie.empty());

  const std::string prep = a.http->get("/preps", {bearer(token)}).json()["sessions"][0]["id"];
  HttpReply started = b.http->post(
      "/live/start", json{{"prep_id", prep}, {"mode", "copilot"}}.dump(), {bearer(token)});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["live_session_id"];
  const json plan = started.json()["probe_plan"];
  auto post_turn = [&](HttpClient& http, const std::string& role, const std::string& text,
                       std::int64_t spoken_at_ms, const std::string& client_id) {
    return http.post("/live/" + id + "/turn",
                     json{{"role", role},
                          {"text", text},
                          {"is_final", true},
                          {"spoken_at_ms", spoken_at_ms},
                          {"client_turn_id", client_id}}
                         .dump(),
                     {bearer(token)});
  };

  // A question and its answer through B; the suggestion that follows comes from A, and the one
  // after it from B continues where A left the session's copilot state.
  ASSERT_EQ(post_turn(*b.http, "interviewer", "Walk me through the system you are proudest of.",
                      1000, "q1")
                .status,
            200);
  ASSERT_EQ(post_turn(*b.http, "candidate",
                      "I built a payment queue that handled a million events a day.", 9000, "a1")
                .status,
            200);
  auto events = suggest(a, token, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().data["mode"], "ask");
  const json asked = events.front().data["ask"]["question"];
  EXPECT_EQ(asked, plan[0]["questions"][1]["question"]);
  events = suggest(b, token, id, true);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.front().data["ask"]["question"], asked) << "B moves on from A's question";

  // Both sides speak at once, each through its own server and each post again through the other
  // (a retry after a lost answer). Each turn starts before the side's last one (and the answer
  // above), so none extends another: every post is a turn of its own, stored once, in order.
  constexpr int kPerSide = 20;
  std::vector<json> stored[2];
  std::vector<std::thread> sides;
  for (int side = 0; side < 2; ++side) {
    sides.emplace_back([&, side] {
      HttpClient own(side ? b.base : a.base), other(side ? a.base : b.base);
      const std::string role = side ? "candidate" : "interviewer";
      for (int k = 0; k < kPerSide; ++k) {
        const std::string text = role + " line " + std::to_string(k);
        const std::int64_t at = (side ? 8000 : 6000) - k;
        const std::string client_id = role + "-" + std::to_string(k);
        HttpReply first = post_turn(own, role, text, at, client_id);
        HttpReply again = post_turn(other, role, text, at, client_id);
        EXPECT_EQ(first.status, 200) << first.body;
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.json()["id"], first.json()["id"]) << "the retry stored nothing";
        stored[side].push_back(first.json());
      }
    });
  }
  for (auto& t : sides) t.join();

  HttpReply call = a.http->get("/calls/" + id, {bearer(token)});
  ASSERT_EQ(call.status, 200);
  const json turns = call.json()["turns"];
  ASSERT_EQ(turns.size(), 2u + 2 * kPerSide) << call.body;
  std::vector<std::int64_t> seqs;
  for (int side = 0; side < 2; ++side) {
    std::int64_t previous = 0;
    for (const json& t : stored[side]) {
      EXPECT_FALSE(t["revised"].get<bool>());
      EXPECT_GT(t["seq"].get<std::int64_t>(), previous) << "a side's turns keep its order";
      previous = t["seq"];
      seqs.push_back(previous);
    }
  }
  std::sort(seqs.begin(), seqs.end());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i) + 3) << "one seq each, none skipped";
  }

  // A speech key from A opens a stream on either server's speech service.
  const std::string key = a.http->get("/live/stt-credentials", {bearer(token)}).json()["api_key"];
  EXPECT_EQ(stt::UpgradeProbe(b.speech_port, key).status(), 101);
  EXPECT_EQ(stt::UpgradeProbe(a.speech_port, key).status(), 101);

  // The refresh cookie from A renews on B, once.
  const std::string cookie_header = "Cookie: norvane_refresh=" + cookie;
  HttpReply renewed = b.http->post("/auth/refresh", "", {cookie_header});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string renewed_token = renewed.json()["access_token"];
  EXPECT_EQ(a.http->get("/auth/me", {bearer(renewed_token)}).status, 200);
  EXPECT_EQ(a.http->post("/auth/refresh", "", {cookie_header}).status, 401);

  // Signing out on B ends the sign-in on A, with its speech key on both services.
  EXPECT_EQ(b.http->post("/auth/logout", "", {bearer(token)}).status, 200);
  EXPECT_EQ(a.http->get("/auth/me", {bearer(token)}).status, 401);
  EXPECT_EQ(a.http->get("/auth/me", {bearer(renewed_token)}).status, 401)
      << "the renewal belongs to the same sign-in";
  EXPECT_EQ(stt::UpgradeProbe(a.speech_port, key).status(), 401);
  EXPECT_EQ(stt::UpgradeProbe(b.speech_port, key).status(), 401);
}

TEST_F(SharedDatabase, FailedSignInsCountOnBothServers) {
  Server a(db_, false), b(db_, false);
  // Five free failures for a name, whichever server they reach; past them each failure doubles
  // the wait (1 s, 2 s, 4 s). The wait starts when a failing attempt is admitted, before its
  // password hash, so the checks of the hold below come after a 4 s one: room for a slow hash on
  // a loaded machine.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sign_in(i % 2 ? b : a, "ben", "a-wrong-password-1").status, 401) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(sign_in(b, "ben", "a-wrong-password-1").status, 401);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(sign_in(a, "ben", "a-wrong-password-1").status, 401);
  for (Server* s : {&a, &b}) {
    HttpReply held = sign_in(*s, "ben", kPassword);
    EXPECT_EQ(held.status, 429) << held.body;
    EXPECT_FALSE(held.header("retry-after").empty());
  }
  EXPECT_EQ(sign_in(b, "ann", kPassword).status, 200) << "another name is not held back";
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  EXPECT_EQ(sign_in(b, "ben", kPassword).status, 200);
  // The success on B started the name afresh on A as well: five free failures again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in(a, "ben", "a-wrong-password-1").status, 401) << i;
}

// Behind a balancer every request comes from its address: the server that trusts it counts each
// client apart, by the address the balancer names; one that does not ignores the header.
TEST_F(SharedDatabase, BehindATrustedBalancerEachClientIsCountedApart) {
  Server trusting(db_, false, {"--trusted-proxy", "127.0.0.1"}), plain(db_, false);
  const HttpClient::Headers from_one = {"X-Forwarded-For: 203.0.113.1"},
                            from_two = {"X-Forwarded-For: 198.51.100.1, 203.0.113.2"};
  // An address gets 20 free failures (of any names).
  for (int i = 0; i < 20; ++i) {
    const std::string name = "nobody-" + std::to_string(i);
    ASSERT_EQ(sign_in(trusting, name, "a-wrong-password-1", from_one).status, 401) << i;
  }
  EXPECT_EQ(sign_in(trusting, "someone", "a-wrong-password-1", from_one).status, 429);
  EXPECT_EQ(sign_in(trusting, "someone", "a-wrong-password-1", from_two).status, 401)
      << "another client behind the same balancer is not held back";
  EXPECT_EQ(sign_in(plain, "someone-else", "a-wrong-password-1", from_one).status, 401)
      << "a server that trusts no balancer counts the connection's own address";
}

}  // namespace
}  // namespace norvane::server
