// The real norvane-server under hostile clients on loopback: request heads and bodies beyond the
// bounds, a header line that never ends, clients that trickle, more connections than allowed,
// and a second server on a taken port. Every attack is bounded in size and time.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "raw_http.h"
#include "server_process.h"

namespace norvane::server {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::request_status;
using testing::StartedServer;

// Generous waits for an answer or a close: they bound the test, they do not time the server.
constexpr auto kWait = 30s;
const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string headers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  return out;
}

class LimitsTest : public ::testing::Test {
 protected:
  int health() { return request_status(server_.port, kHealth, kWait); }

  StartedServer server_{NORVANE_SERVER_EXE};
};

TEST_F(LimitsTest, OversizedHeadsAndBodiesAreRefusedAndClosed) {
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post = "POST /preps HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a header line that never ends", start + "X-Flood: " + std::string(256 * 1024, 'a'), 431},
      {"a 20 KiB request line", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"150 short headers", start + headers(150) + "\r\n", 431},
      {"a body announced at 2 MiB",
       post + "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n{", 413},
      {"a chunked body past 1 MiB",
       post + "Transfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             for (int i = 0; i < 20; ++i)
               chunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
             return chunks;
           }(),
       413},
      {"not HTTP", "HELLO\x01\x02 there\r\n\r\n", 400},
  };
  for (auto& c : cases) {
    RawConnection conn(server_.port);
    conn.send(c.request);  // the server may stop reading part way
    EXPECT_EQ(conn.read_status(kWait), c.status) << c.name;
    EXPECT_TRUE(conn.closed_by_peer(kWait)) << c.name;
  }

  // Just inside the bounds: 100 headers and a body near 1 MiB are read (then refused as not
  // signed in by the handler, which means they got that far).
  EXPECT_EQ(request_status(server_.port, start + headers(98) + "\r\n", kWait), 200);
  std::string body = "[" + std::string(1000 * 1024, ' ') + "]";
  EXPECT_EQ(request_status(server_.port,
                           post + "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body,
                           kWait),
            401);

  // Within the bytes, but more values or levels than any request has: refused before a document
  // is built (a document takes many times the body's size).
  const std::string login = "POST /auth/demo/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string many = "[0";
  while (many.size() < 400 * 1024) many += ",0";
  many += "]";
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  for (const std::string& json : {many, deep}) {
    EXPECT_EQ(request_status(server_.port,
                             login + "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(json.size()) + "\r\n\r\n" + json,
                             kWait),
              413);
  }
}

TEST_F(LimitsTest, HeaderFloodKeepsMemoryBounded) {
  long before = server_.process->rss_kib();
  // Eight connections each send up to 64 MiB of one header line with no line feed.
  std::atomic<int> running = 8;
  std::vector<std::thread> flooders;
  for (int i = 0; i < 8; ++i) {
    flooders.emplace_back([&] {
      RawConnection conn(server_.port);
      std::string piece = "GET /healthz HTTP/1.1\r\nX-Flood: ";
      piece.resize(64 * 1024, 'a');
      for (int sent = 0; sent < 1024 && conn.send(piece); ++sent) piece.assign(64 * 1024, 'a');
      --running;
    });
  }
  long peak = before;
  while (running > 0) {
    peak = std::max(peak, server_.process->rss_kib());
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : flooders) t.join();
  EXPECT_LT(peak - before, 100 * 1024) << "KiB of growth under the flood";
  EXPECT_EQ(health(), 200);
}

TEST_F(LimitsTest, TricklingClientsAreDroppedWhileHealthKeepsAnswering) {
  // 64 clients send a request one header line every 2 s; past the 10 s a request may take to
  // arrive, the server has closed each of them.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_.port));
    slow.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  for (int round = 0; round < 7; ++round) {
    std::this_thread::sleep_for(2s);
    for (auto& c : slow) c->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
    EXPECT_EQ(health(), 200) << "round " << round;
  }
  int closed = 0;
  for (auto& c : slow) closed += c->closed_by_peer(1s) ? 1 : 0;
  EXPECT_EQ(closed, 64);
}

TEST_F(LimitsTest, ConnectionsPerAddressAreCappedOldestTricklerFirst) {
  // 64 per address: the 16 connections past that close the first 16 unfinished requests (the
  // server takes connections in the order they were made).
  std::vector<std::unique_ptr<RawConnection>> partial;
  for (int i = 0; i < 80; ++i) {
    partial.push_back(std::make_unique<RawConnection>(server_.port));
    partial.back()->send("GET /healthz HTTP/1.1\r\n");
  }
  auto deadline = std::chrono::steady_clock::now() + kWait;
  for (size_t i = 0; i < 16; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(partial[i]->closed_by_peer(std::max(left, 0ms))) << i;
  }
  for (size_t i = 16; i < partial.size(); ++i) {
    EXPECT_TRUE(partial[i]->send("Host: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(partial[i]->read_status(kWait), 200) << i;
  }
  // Another address has room of its own.
  EXPECT_EQ(request_status(server_.port, kHealth, kWait, "127.0.0.2"), 200);
}

TEST_F(LimitsTest, SecondServerOnATakenPortFailsToStart) {
  testing::ServerProcess second(NORVANE_SERVER_EXE,
                                {"--db", server_.dir + "/other.db", "--listen",
                                 "127.0.0.1:" + std::to_string(server_.port), "--no-speech"});
  second.wait_for(std::regex("cannot listen|listening on"));
  EXPECT_NE(second.stop(SIGTERM), 0);
  EXPECT_NE(second.err_text.find("cannot listen on 127.0.0.1:" + std::to_string(server_.port) +
                                 ": Address already in use"),
            std::string::npos)
      << second.err_text;
  // Every request still reaches the first.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(health(), 200);
}

}  // namespace
}  // namespace norvane::server
