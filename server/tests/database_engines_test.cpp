// The engine under the store: two servers starting together on one database (two processes on one
// SQLite file, or on one PostgreSQL database), a database that goes away under a running server,
// and the database's password kept out of every log and error.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <regex>
#include <thread>

#include "http_client.h"
#include "server_process.h"
#include "test_database.h"

namespace norvane::server {
namespace {

using nlohmann::json;
using testing::bearer;
using testing::HttpClient;
using testing::ServerProcess;
using testing::TestDatabase;

const std::regex kListening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");

std::unique_ptr<ServerProcess> serve(const std::string& db) {
  return std::make_unique<ServerProcess>(
      NORVANE_SERVER_EXE,
      std::vector<std::string>{"--db", db, "--listen", "127.0.0.1:0", "--no-speech"});
}

// A started server once it listens: its address, and the first user's password if it printed
// one.
struct Running {
  std::unique_ptr<ServerProcess> process;
  std::string base, password;
};

Running listening(std::unique_ptr<ServerProcess> process) {
  Running r{std::move(process), "", ""};
  auto m = r.process->wait_for(kListening);
  if (m.empty()) throw std::runtime_error("the server did not start: " + r.process->err_text);
  r.base = m[1];
  std::smatch pw;
  if (std::regex_search(r.process->out_text, pw, std::regex("with password: ([a-z0-9-]+)"))) {
    r.password = pw[1];
  }
  return r;
}

testing::HttpReply sign_in_admin(HttpClient& c, const std::string& password) {
  return c.post("/auth/demo/login",
                json{{"username", "norvane_admin"}, {"password", password}}.dump());
}

json post_turn(HttpClient& c, const std::string& token, const std::string& session, int k) {
  json body = {{"role", k % 2 ? "candidate" : "interviewer"},
               {"text", "Turn " + std::to_string(k) + "."},
               {"spoken_at_ms", 0},
               {"client_turn_id", "post-" + std::to_string(k)}};
  auto r = c.post("/live/" + session + "/turn", body.dump(), {bearer(token)});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

TEST(DatabaseEngines, TwoServersStartTogetherAndStoreOneSessionsTurnsOnceInOrder) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestDatabase db;
  // Both on an empty database at the same moment: one creates the schema and the first user.
  auto started_a = serve(db.target()), started_b = serve(db.target());
  Running a = listening(std::move(started_a)), b = listening(std::move(started_b));
  EXPECT_TRUE(a.password.empty() != b.password.empty()) << "one server created the first user";
  const std::string password = a.password + b.password;
  const std::vector<std::string> bases = {a.base, b.base};
  ASSERT_FALSE(password.empty());
  HttpClient on_a(bases[0]), on_b(bases[1]);

  // Signed in on one, the session started on the other, turns posted to each in turn.
  const std::string token = sign_in_admin(on_a, password).json().value("access_token", "");
  ASSERT_FALSE(token.empty());
  auto started = on_b.post("/live/start", R"({"mode":"transcription"})", {bearer(token)});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string session = started.json()["live_session_id"];
  int k = 0;
  for (; k < 10; ++k) {
    EXPECT_EQ(post_turn(k % 2 ? on_b : on_a, token, session, k)["seq"], k + 1);
  }

  // The same post sent to both servers at once (a client's retry through the balancer): stored
  // once, both answered with that turn.
  for (; k < 20; ++k) {
    json first, second;
    std::thread other([&] {
      HttpClient c(bases[1]);
      second = post_turn(c, token, session, k);
    });
    first = post_turn(on_a, token, session, k);
    other.join();
    EXPECT_EQ(first["id"], second["id"]);
    EXPECT_EQ(first["seq"], k + 1);
    EXPECT_EQ(second["seq"], k + 1);
  }

  auto call = on_b.get("/calls/" + session, {bearer(token)}).json();
  ASSERT_EQ(call["turns"].size(), 20u) << call.dump();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(call["turns"][i]["text"], "Turn " + std::to_string(i) + ".");
  }
  EXPECT_EQ(a.process->stop(SIGTERM), 0);
  EXPECT_EQ(b.process->stop(SIGTERM), 0);
}

// A refresh cookie sent to both servers at the same moment renews once: every other copy is
// refused, so a stolen cookie raced against its owner cannot yield two sign-ins.
TEST(DatabaseEngines, ARefreshCookieRenewsOnceAcrossServers) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestDatabase db;
  Running a = listening(serve(db.target()));
  Running b = listening(serve(db.target()));
  const std::vector<std::string> bases = {a.base, b.base};
  auto cookie_of = [](const testing::HttpReply& r) {
    std::smatch c;
    const std::string set = r.header("set-cookie");
    return std::regex_search(set, c, std::regex("norvane_refresh=([^;]+)")) ? std::string(c[1])
                                                                            : std::string();
  };
  HttpClient on_a(bases[0]);
  std::string cookie = cookie_of(sign_in_admin(on_a, a.password));
  for (int round = 0; round < 5; ++round) {
    ASSERT_FALSE(cookie.empty()) << round;
    std::vector<testing::HttpReply> replies(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      threads.emplace_back([&, i] {
        HttpClient c(bases[i % 2]);
        replies[i] = c.post("/auth/refresh", "", {"Cookie: norvane_refresh=" + cookie});
      });
    }
    for (auto& t : threads) t.join();
    int renewed = 0;
    for (auto& r : replies) {
      if (r.status == 200) {
        ++renewed;
        cookie = cookie_of(r);
      } else {
        EXPECT_EQ(r.status, 401) << r.body;
      }
    }
    EXPECT_EQ(renewed, 1) << "round " << round;
  }
}

// Every connection to the database ended under a running server (a database restart): the
// next requests open new ones.
TEST(DatabaseEngines, AServerOutlivesItsDatabaseConnections) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TestDatabase db;
  Running server = listening(serve(db.target()));
  HttpClient c(server.base);
  const std::string token = sign_in_admin(c, server.password).json().value("access_token", "");
  const std::string session = c.post("/live/start", R"({"mode":"transcription"})", {bearer(token)})
                                  .json()["live_session_id"];
  post_turn(c, token, session, 0);
  for (int round = 1; round <= 2; ++round) {
    db.drop_connections();
    EXPECT_EQ(c.get("/auth/me", {bearer(token)}).status, 200);
    EXPECT_EQ(post_turn(c, token, session, round)["seq"], round + 1);
  }
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

TEST(DatabaseEngines, TheDatabasePasswordIsInNoLogOrError) {
  const std::string secret = "s3cret-database-pw";
  // Nothing listens on port 1: the server stops at once with the reason, the password left out,
  // whether the URL came from --db or from DATABASE_URL.
  const std::string unreachable = "postgresql://norvane:" + secret + "@127.0.0.1:1/norvane";
  for (bool from_environment : {false, true}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--no-speech"};
    if (from_environment) {
      setenv("DATABASE_URL", unreachable.c_str(), 1);
    } else {
      args.insert(args.end(), {"--db", unreachable});
    }
    ServerProcess p(NORVANE_SERVER_EXE, args);
    unsetenv("DATABASE_URL");
    EXPECT_EQ(p.stop(0), 1);
    EXPECT_NE(p.err_text.find("norvane-server: cannot connect to the database: "),
              std::string::npos)
        << p.err_text;
    EXPECT_EQ(p.err_text.find(secret), std::string::npos) << p.err_text;
    EXPECT_EQ(p.out_text.find(secret), std::string::npos) << p.out_text;
  }

  // A server that did connect names its database in the log, without the password.
  TestDatabase db;
  if (!db.postgresql()) return;                              // a file has no password
  auto server = serve(db.target() + "&password=" + secret);  // the test server trusts its users
  auto m = server->wait_for(kListening);
  ASSERT_FALSE(m.empty()) << server->err_text;
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_NE(server->err_text.find("password=***"), std::string::npos) << server->err_text;
  EXPECT_EQ(server->err_text.find(secret), std::string::npos) << server->err_text;
}

}  // namespace
}  // namespace norvane::server
