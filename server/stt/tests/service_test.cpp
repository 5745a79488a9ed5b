// The speech service on loopback with real peers: the project's own speech client over ws://
// and wss://, and Debian's python3-websockets as an independent client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "bridge/fake_app_handle.h"
#include "flite_clip.h"
#include "pocketsphinx_engine.h"
#include "service.h"
#include "speech/deepgram.h"
#include "speech/testing/fake_stt_service.h"
#include "upgrade_probe.h"

// Each biased stream loses 24 bytes inside libsphinxbase's language model code (LeakSanitizer
// shows no caller of ours, and the count does not grow with the phrases); not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsphinxbase.so";
}

namespace norvane::stt {
namespace {

const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[8192];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

std::shared_ptr<SpeechEngine> engine() {
  static auto e = make_pocketsphinx_engine();
  return e;
}

SpeechServiceOptions options(const std::string& key) {
  SpeechServiceOptions o;
  o.key_holder = [key](std::string_view k) -> std::optional<std::string> {
    if (k == key) return "holder";
    return std::nullopt;
  };
  o.threads = 2;
  return o;
}

struct ClientRun {
  std::vector<nlohmann::ordered_json> transcripts;
  std::vector<std::string> errors;
};

// One whole stream of the desktop program's client: the recording, silence, end of audio.
ClientRun run_client(const std::string& url, const std::string& key,
                     std::vector<uint8_t> pcm = read_file(kGoForward),
                     const std::string& role = "interviewer") {
  ::setenv("DEEPGRAM_URL", url.c_str(), 1);
  for (const char* v : {"DEEPGRAM_MODEL", "DEEPGRAM_ENDPOINTING_MS", "DEEPGRAM_UTTERANCE_END_MS"})
    ::unsetenv(v);
  auto audio = std::make_shared<AudioChannel>();
  pcm.resize(pcm.size() + 16000 * 2 * 2);  // two seconds of silence after the words
  for (size_t i = 0; i < pcm.size(); i += 3200) {
    audio->push({pcm.begin() + static_cast<long>(i),
                 pcm.begin() + static_cast<long>(std::min(pcm.size(), i + 3200))});
  }
  audio->close();
  FakeAppHandle app;
  app.window = false;
  CaptureState capture;
  run_deepgram(app, capture, role, key, audio);
  ClientRun out;
  for (const auto& e : app.events()) {
    if (e.name == "transcript") out.transcripts.push_back(e.payload);
    if (e.name == "capture-error") out.errors.push_back(e.payload.get<std::string>());
  }
  return out;
}

TEST(SpeechService, TheProjectsClientGetsTheUtteranceOverWsAndWss) {
  const std::string dir = testing::make_temp_dir();
  const auto pki = testing::make_test_pki(dir);
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const std::string key = make_speech_key();
    auto o = options(key);
    if (tls) {
      o.cert_file = pki.cert_file;
      o.key_file = pki.key_file;
    }
    SpeechService service(o, engine());
    EXPECT_EQ(service.url().substr(0, tls ? 6 : 5), tls ? "wss://" : "ws://");
    const auto run = run_client(service.url(), key);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    std::vector<std::string> finals;
    bool interim_first = false;
    for (const auto& t : run.transcripts) {
      if (t["isFinal"].get<bool>()) {
        finals.push_back(t["text"]);
      } else if (finals.empty()) {
        interim_first = true;
      }
      EXPECT_EQ(t["role"], "interviewer");
    }
    EXPECT_TRUE(interim_first);
    EXPECT_EQ(finals, std::vector<std::string>{"Go forward ten meters."});
  }
  testing::remove_dir(dir);
}

TEST(SpeechService, TheProjectsClientReportsABadKey) {
  SpeechService service(options(make_speech_key()), engine());
  const auto run = run_client(service.url(), "not-the-key");
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_NE(run.errors[0].find("Deepgram connection failed"), std::string::npos);
  EXPECT_EQ(run.errors[0].find("not-the-key"), std::string::npos);
  EXPECT_TRUE(run.transcripts.empty());
}

// Waits (bounded) until the engine has at most `n` decoders streaming: a closed connection gives
// its decoder back as soon as the service sees the close.
void wait_in_use_at_most(const SpeechEngine& e, int n) {
  for (int i = 0; i < 3000 && e.counts().in_use > n; ++i) ::usleep(10'000);
}

TEST(SpeechService, StreamsBeyondTheLimitAreRefusedUntilOneCloses) {
  const std::string key = make_speech_key();
  auto limited = make_pocketsphinx_engine({}, {.max_in_use = 2, .keep_idle = 1});
  SpeechService service(options(key), limited);
  {
    // Refused upgrades hold no stream.
    UpgradeProbe wrong_key(service.port(), "not-the-key");
    EXPECT_EQ(wrong_key.status(), 401);
  }
  auto first = std::make_unique<UpgradeProbe>(service.port(), key);
  UpgradeProbe second(service.port(), key);
  ASSERT_EQ(first->status(), 101);
  ASSERT_EQ(second.status(), 101);

  UpgradeProbe third(service.port(), key);
  EXPECT_EQ(third.status(), 503);
  EXPECT_EQ(third.header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(third.body(), nullptr, false);
  ASSERT_TRUE(body.is_object()) << third.body();
  EXPECT_EQ(body["err_code"], "SERVICE_UNAVAILABLE");
  EXPECT_EQ(body["err_msg"], third.header("dg-error"));
  EXPECT_NE(body["err_msg"].get<std::string>().find("limit of concurrent streams"),
            std::string::npos);
  EXPECT_EQ(body["request_id"], third.header("dg-request-id"));
  EXPECT_EQ(limited->counts().in_use, 2);

  // The desktop program's client says why, without the key.
  const auto run = run_client(service.url(), key);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_NE(run.errors[0].find("HTTP error: 503 Service Unavailable: The speech service is at its "
                               "limit of concurrent streams"),
            std::string::npos)
      << run.errors[0];
  EXPECT_EQ(run.errors[0].find(key), std::string::npos);

  // Only live streams count: a closed one frees its place for the next.
  first.reset();
  int status = 0;
  for (int i = 0; i < 100 && status != 101; ++i) {
    UpgradeProbe again(service.port(), key);
    status = again.status();
    if (status != 101) ::usleep(50'000);
  }
  EXPECT_EQ(status, 101);
  wait_in_use_at_most(*limited, 1);
  EXPECT_EQ(limited->counts().in_use, 1) << "the second stream is still open";
}

// The listener's bounds, each on a service of its own with small limits: what a newcomer gets
// while other connections are held.
TEST(SpeechService, ConnectionsAreBoundedPerAddressInAllAndInTime) {
  const std::string key = make_speech_key();
  const std::string half_request = "GET /v1/listen HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    int total, per_address;
    int pending;          // connections that sent part of a request and wait
    int streaming;        // upgraded streams held
    int want_status;      // the newcomer's answer; 0: closed unread
    bool pending_closed;  // the first pending connection was closed for room
  } cases[] = {
      {"room left", 8, 8, 1, 1, 101, false},
      {"address full: the slowest upgrade makes room", 8, 2, 2, 0, 101, true},
      {"in all full: the slowest upgrade makes room", 2, 8, 2, 0, 101, true},
      {"full of streams: closed unread", 2, 2, 0, 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(key);
    o.max_connections = c.total;
    o.max_connections_per_address = c.per_address;
    // Only the bounds close connections here, however slowly decoders load on a busy machine.
    o.upgrade_timeout_ms = 600'000;
    o.idle_timeout_ms = 600'000;
    SpeechService service(o, make_pocketsphinx_engine({}, {.max_in_use = 4, .keep_idle = 1}));
    std::vector<std::unique_ptr<UpgradeProbe>> streams;
    for (int i = 0; i < c.streaming; ++i) {
      streams.push_back(std::make_unique<UpgradeProbe>(service.port(), key));
      ASSERT_EQ(streams.back()->status(), 101);
    }
    std::vector<std::unique_ptr<RawConnection>> pending;
    for (int i = 0; i < c.pending; ++i) {
      pending.push_back(std::make_unique<RawConnection>(service.port(), half_request));
      ::usleep(20'000);  // in order of arrival
    }
    UpgradeProbe newcomer(service.port(), key);
    EXPECT_EQ(newcomer.status(), c.want_status);
    if (c.pending > 0) {
      EXPECT_EQ(pending.front()->closed_by_service(c.pending_closed ? 30 : 1), c.pending_closed);
    }
  }
  // A request that never ends is dropped at the upgrade deadline, not at the idle window.
  auto o = options(key);
  o.upgrade_timeout_ms = 200;
  o.idle_timeout_ms = 600'000;
  SpeechService service(o, engine());
  RawConnection trickle(service.port(), half_request);
  EXPECT_TRUE(trickle.closed_by_service());
}

TEST(SpeechService, EachUserHoldsTheirShareOfStreamsUntilTheirKeyEnds) {
  std::mutex mu;
  std::map<std::string, std::string> holders = {
      {"key-a1", "alice"}, {"key-a2", "alice"}, {"key-b", "bob"}};
  auto o = options("");
  o.max_streams_per_holder = 2;
  o.key_recheck_ms = 100;
  o.idle_timeout_ms = 600'000;  // only the key's end closes a stream here
  o.key_holder = [&](std::string_view k) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    auto it = holders.find(std::string(k));
    if (it == holders.end()) return std::nullopt;
    return it->second;
  };
  SpeechService service(o, make_pocketsphinx_engine({}, {.max_in_use = 6, .keep_idle = 1}));
  UpgradeProbe a1(service.port(), "key-a1");
  UpgradeProbe a2(service.port(), "key-a2");
  ASSERT_EQ(a1.status(), 101);
  ASSERT_EQ(a2.status(), 101);
  struct Case {
    const char* key;
    int status;
  } cases[] = {{"key-a1", 429}, {"key-a2", 429}, {"key-b", 101}};
  std::vector<std::unique_ptr<UpgradeProbe>> held;
  for (const auto& c : cases) {
    held.push_back(std::make_unique<UpgradeProbe>(service.port(), c.key));
    EXPECT_EQ(held.back()->status(), c.status) << c.key;
  }
  const auto body = nlohmann::json::parse(held.front()->body(), nullptr, false);
  EXPECT_EQ(body.value("err_code", ""), "TOO_MANY_REQUESTS");
  // Alice signs out: her open streams end, Bob's goes on.
  {
    std::lock_guard lock(mu);
    holders.erase("key-a1");
    holders.erase("key-a2");
  }
  EXPECT_EQ(a1.close_code(), 1008);
  EXPECT_EQ(a2.close_code(), 1008);
  UpgradeProbe after(service.port(), "key-a1");
  EXPECT_EQ(after.status(), 401);
  UpgradeProbe bob_again(service.port(), "key-b");
  EXPECT_EQ(bob_again.status(), 101) << "Bob holds two of his two";
}

std::string finals_of(const ClientRun& run) {
  std::string out;
  for (const auto& t : run.transcripts) {
    if (t["isFinal"].get<bool>()) out += (out.empty() ? "" : " ") + t["text"].get<std::string>();
  }
  return out;
}

// Two users on one pooled engine: the first one's prep names a candidate the dictionary does not
// know. Only the first user's microphone stream hears the name; their candidate's side and the
// next user's stream on the same decoders do not.
TEST(SpeechService, TheInterviewersStreamIsBiasedByTheirOwnPrepOnly) {
  const std::string question = "what did you and zorvanda build for the payments team";
  const auto samples = test_audio::flite_clip(question);
  ASSERT_FALSE(samples.empty());
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  const std::vector<uint8_t> clip(bytes, bytes + samples.size() * 2);

  const std::string alice = make_speech_key();
  const std::string bob = make_speech_key();
  auto o = options(alice);
  o.key_holder = [&](std::string_view k) -> std::optional<std::string> {
    if (k == alice || k == bob) return std::string(k);
    return std::nullopt;
  };
  std::vector<std::string> sides;
  std::mutex mu;
  o.phrases_for = [&](std::string_view key, std::string_view side) {
    std::lock_guard lock(mu);
    sides.emplace_back(side);
    std::vector<BiasPhrase> prep;
    if (key == alice) prep = {{"zorvanda", 2}};
    if (key == alice && side == "interviewer") prep.push_back({question, 1});
    return prep;
  };
  SpeechService service(o, make_pocketsphinx_engine({}, {.max_in_use = 2, .keep_idle = 2}));

  const std::string heard = finals_of(run_client(service.url(), alice, clip));
  EXPECT_EQ(heard, "What did you and zorvanda build for the payments team?");
  for (const auto& key : {bob, alice}) {
    const auto role = key == bob ? "interviewer" : "candidate";
    const std::string other = finals_of(run_client(service.url(), key, clip, role));
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, heard) << role;
  }
  EXPECT_EQ(sides, (std::vector<std::string>{"interviewer", "interviewer", "candidate"}));
  // Boosting asked for in the query is bounded; within the bounds the stream opens.
  std::string terms;
  for (std::size_t i = 0; i < kMaxBoostTerms; ++i) terms += "&keyterm=zorvanda&keywords=kafka:2";
  UpgradeProbe too_many(service.port(), bob, terms);
  EXPECT_EQ(too_many.status(), 400);
  EXPECT_NE(too_many.header("dg-error").find("at most 50"), std::string::npos);
  UpgradeProbe within(service.port(), bob, "&keyterm=zorvanda+payments&keywords=kafka:2");
  EXPECT_EQ(within.status(), 101);
}

int run_peer(const std::string& scenario, const SpeechService& service, const std::string& key) {
  const std::string peer = std::string(NORVANE_SOURCE_DIR) + "/server/stt/tests/stt_peer.py";
  const std::string cmd = "/usr/bin/python3 '" + peer + "' " + scenario + " " + service.url() +
                          " " + key + " " + kGoForward;
  return std::system(cmd.c_str());
}

TEST(SpeechService, AnIndependentPeer) {
  const std::string key = make_speech_key();
  auto o = options(key);
  o.idle_timeout_ms = 1500;  // the real window is 10 s; the rule is the same
  SpeechService service(o, engine());
  for (const char* scenario :
       {"speech", "close_stream", "bare_close", "idle", "bad_key", "bad_query"}) {
    SCOPED_TRACE(scenario);
    EXPECT_EQ(run_peer(scenario, service, key), 0);
  }
}

// Pooled decoders are handed from stream to stream, two of them here, as the server keeps.
TEST(SpeechService, TheWordsDependOnTheAudioAloneNotOnEarlierStreamsOrThePace) {
  const std::string key = make_speech_key();
  SpeechService service(options(key),
                        make_pocketsphinx_engine({}, {.max_in_use = 4, .keep_idle = 2}));
  EXPECT_EQ(run_peer("same_words", service, key), 0);
}

}  // namespace
}  // namespace norvane::stt
