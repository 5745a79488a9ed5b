// The speech service on loopback with real peers: the project's own speech client over ws://
// and wss://, and Debian's python3-websockets as an independent client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "bridge/fake_app_handle.h"
#include "pocketsphinx_engine.h"
#include "service.h"
#include "speech/deepgram.h"
#include "speech/testing/fake_stt_service.h"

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

SpeechServiceOptions options(std::string key) {
  SpeechServiceOptions o;
  o.api_key = std::move(key);
  o.threads = 2;
  return o;
}

struct ClientRun {
  std::vector<nlohmann::ordered_json> transcripts;
  std::vector<std::string> errors;
};

// One whole stream of the desktop program's client: the recording, silence, end of audio.
ClientRun run_client(const std::string& url, const std::string& key) {
  ::setenv("DEEPGRAM_URL", url.c_str(), 1);
  for (const char* v : {"DEEPGRAM_MODEL", "DEEPGRAM_ENDPOINTING_MS", "DEEPGRAM_UTTERANCE_END_MS"})
    ::unsetenv(v);
  auto audio = std::make_shared<AudioChannel>();
  auto pcm = read_file(kGoForward);
  pcm.resize(pcm.size() + 16000 * 2 * 2);  // two seconds of silence after the words
  for (size_t i = 0; i < pcm.size(); i += 3200) {
    audio->push({pcm.begin() + static_cast<long>(i),
                 pcm.begin() + static_cast<long>(std::min(pcm.size(), i + 3200))});
  }
  audio->close();
  FakeAppHandle app;
  app.window = false;
  CaptureState capture;
  run_deepgram(app, capture, "interviewer", key, audio);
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
    auto o = options(make_speech_key());
    if (tls) {
      o.cert_file = pki.cert_file;
      o.key_file = pki.key_file;
    }
    SpeechService service(o, engine());
    EXPECT_EQ(service.url().substr(0, tls ? 6 : 5), tls ? "wss://" : "ws://");
    const auto run = run_client(service.url(), o.api_key);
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

TEST(SpeechService, AnIndependentPeer) {
  auto o = options(make_speech_key());
  o.idle_timeout_ms = 1500;  // the real window is 10 s; the rule is the same
  SpeechService service(o, engine());
  const std::string peer = std::string(NORVANE_SOURCE_DIR) + "/server/stt/tests/stt_peer.py";
  for (const char* scenario :
       {"speech", "close_stream", "bare_close", "idle", "bad_key", "bad_query"}) {
    SCOPED_TRACE(scenario);
    const std::string cmd = "/usr/bin/python3 '" + peer + "' " + scenario + " " + service.url() +
                            " " + o.api_key + " " + kGoForward;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

}  // namespace
}  // namespace norvane::stt
