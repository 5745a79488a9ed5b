// The speech stream against the test speech service over TLS on loopback.
#include "speech/deepgram.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <random>
#include <thread>

#include "bridge/fake_app_handle.h"
#include "speech/segmentation.h"
#include "speech/testing/expected_query.h"
#include "speech/testing/fake_stt_service.h"
#include "speech/testing/log_capture.h"

namespace norvane {
namespace {

using testing::FakeSttAction;
using testing::FakeSttOptions;
using testing::FakeSttService;
using testing::FakeSttSession;
using testing::results_message;
using Kind = FakeSttAction::Kind;

const std::string kKey = "test-key-0123456789abcdef";
const std::string kCloseStream = R"({"type":"CloseStream"})";
constexpr size_t kChunk = 3200;  // 100 ms of 16 kHz mono s16le

struct Emitted {
  std::vector<nlohmann::ordered_json> transcripts;
  std::vector<std::string> errors;
};

// What the stream emitted, from the `from`th event on.
Emitted emitted(const FakeAppHandle& app, size_t from = 0) {
  Emitted out;
  const auto events = app.events();
  for (size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == "transcript") out.transcripts.push_back(e.payload);
    if (e.name == "capture-error") out.errors.push_back(e.payload.get<std::string>());
  }
  return out;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(part) != std::string::npos; });
  return out;
}

// A wait condition: the first session has received a frame of `kind`.
auto first_session_has_frame(std::string kind) {
  return [kind = std::move(kind)](const std::vector<FakeSttSession>& sessions) {
    return !sessions.empty() && std::any_of(sessions[0].frames.begin(), sessions[0].frames.end(),
                                            [&](const auto& f) { return f.kind == kind; });
  };
}

AudioChannel::Chunk chunk_of(size_t size, uint8_t seed) {
  AudioChannel::Chunk c(size);
  std::mt19937 gen(seed);
  std::generate(c.begin(), c.end(), [&] { return static_cast<uint8_t>(gen()); });
  return c;
}

class DeepgramStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::make_temp_dir());
    pki_ = new testing::TestPki(testing::make_test_pki(*dir_ + "/trusted"));
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    testing::remove_dir(*dir_);
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    for (const char* v : {"DEEPGRAM_MODEL", "DEEPGRAM_ENDPOINTING_MS", "DEEPGRAM_UTTERANCE_END_MS",
                          "NORVANE_STT_TIMEOUT_MS"})
      ::unsetenv(v);
    app_.window = false;  // one event per emission
    last_speech_ms("interviewer").store(0);
    last_speech_ms("candidate").store(0);
    capture_.update([](CaptureInner& c) { c.running = true; });
  }

  FakeSttOptions options(std::vector<FakeSttAction> script = {}) const {
    FakeSttOptions o;
    o.cert_file = pki_->cert_file;
    o.key_file = pki_->key_file;
    o.script = std::move(script);
    return o;
  }

  // Points the stream at `service` and queues `chunks` on a fresh audio channel, left open.
  void queue_audio(const FakeSttService& service, std::vector<AudioChannel::Chunk> chunks) {
    ::setenv("DEEPGRAM_URL", service.url().c_str(), 1);
    audio_ = std::make_shared<AudioChannel>();
    for (auto& c : chunks) audio_->push(std::move(c));
  }

  // Runs one stream of `role` to its end over `chunks`, then closes the audio channel.
  void run(const FakeSttService& service, std::vector<AudioChannel::Chunk> chunks,
           const std::string& role = "candidate", const std::string& key = kKey) {
    queue_audio(service, std::move(chunks));
    audio_->close();
    run_deepgram(app_, capture_, role, key, audio_);
  }

  // Streams one chunk with the audio held open until the service has a frame of `kind` from the
  // client, then ends the audio and waits for the stream to finish.
  void run_until_frame(const FakeSttService& service, const std::string& kind) {
    queue_audio(service, {chunk_of(kChunk, 1)});
    std::thread stream([&] { run_deepgram(app_, capture_, "candidate", kKey, audio_); });
    service.wait_until(first_session_has_frame(kind));
    audio_->close();
    stream.join();
  }

  static std::string* dir_;
  static testing::TestPki* pki_;
  FakeAppHandle app_;
  CaptureState capture_;
  std::shared_ptr<AudioChannel> audio_;
};
std::string* DeepgramStream::dir_ = nullptr;
testing::TestPki* DeepgramStream::pki_ = nullptr;

std::string query(std::string_view model, uint32_t endpointing, uint32_t utterance_end) {
  return "/v1/listen?" + testing::expected_listen_query(model, endpointing, utterance_end);
}

TEST_F(DeepgramStream, RequestsTheRolesSettings) {
  struct Case {
    std::string role;
    std::vector<std::pair<const char*, const char*>> env;
    std::string target;
  };
  const Case cases[] = {
      {"interviewer", {}, query("nova-2-meeting", 900, 1100)},
      {"candidate", {}, query("nova-2-meeting", 1600, 1800)},
      {"candidate", {{"DEEPGRAM_ENDPOINTING_MS", "+500"}}, query("nova-2-meeting", 500, 1800)},
      {"interviewer",
       {{"DEEPGRAM_ENDPOINTING_MS", " 500"}, {"DEEPGRAM_UTTERANCE_END_MS", "-1"}},
       query("nova-2-meeting", 900, 1100)},
      {"candidate",
       {{"DEEPGRAM_ENDPOINTING_MS", "5e2"}, {"DEEPGRAM_UTTERANCE_END_MS", ""}},
       query("nova-2-meeting", 1600, 1800)},
      {"interviewer",
       {{"DEEPGRAM_ENDPOINTING_MS", "4294967296"}, {"DEEPGRAM_UTTERANCE_END_MS", "0"}},
       query("nova-2-meeting", 900, 0)},
      {"interviewer", {{"DEEPGRAM_MODEL", ""}}, query("", 900, 1100)},
      {"candidate", {{"DEEPGRAM_MODEL", "nova-3"}}, query("nova-3", 1600, 1800)},
  };
  FakeSttService service(options());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SetUp();
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    run(service, {chunk_of(kChunk, 1)}, c.role);
    service.wait_sessions_ended(i + 1);
    auto session = service.sessions().at(i);
    EXPECT_EQ(session.target, c.target) << c.role;
    EXPECT_EQ(session.headers["authorization"], "Token " + kKey);
    EXPECT_EQ(session.headers["host"], "127.0.0.1:" + std::to_string(service.port()));
  }
}

TEST_F(DeepgramStream, SendsEveryChunkUnchangedInOrderThenCloseStream) {
  testing::LogCapture logs;
  FakeSttService service(options());
  std::vector<AudioChannel::Chunk> chunks;
  uint64_t total = 0;
  for (uint8_t i = 0; i < 40; ++i) {
    chunks.push_back(chunk_of(i % 7 == 0 ? 1 : kChunk + i, i));
    total += chunks.back().size();
  }
  const auto sent = chunks;
  run(service, chunks);
  service.wait_sessions_ended(1);

  const auto frames = service.sessions().at(0).frames;
  ASSERT_EQ(frames.size(), sent.size() + 2);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].kind, "binary");
    EXPECT_TRUE(frames[i].data == std::string(sent[i].begin(), sent[i].end())) << "chunk " << i;
  }
  EXPECT_EQ(frames[sent.size()].kind, "text");
  EXPECT_EQ(frames[sent.size()].data, kCloseStream);
  EXPECT_EQ(frames.back().kind, "close");  // the answer to the service's close
  EXPECT_EQ(frames.back().code, 1000);

  const auto lines = logs.lines();
  const std::vector<std::string> expected = {
      "info|Deepgram[candidate] model: nova-2-meeting, endpointing=1600ms, utterance_end=1800ms",
      "info|Deepgram[candidate] streaming connected",
      "info|Deepgram[candidate]: sending first audio bytes",
      "info|Deepgram[candidate] session ready",
      "info|Deepgram[candidate]: audio stream ended (" + std::to_string(total) + " bytes sent)",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(emitted(app_).errors.empty());
  EXPECT_FALSE(audio_->push({1}));  // the receiver is gone
}

TEST_F(DeepgramStream, ZeroLengthChunkEndsTheAudio) {
  FakeSttService service(options());
  const auto first = chunk_of(kChunk, 1);
  run(service, {first, {}, chunk_of(kChunk, 2)});
  service.wait_sessions_ended(1);
  const auto frames = service.sessions().at(0).frames;
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames[0].data == std::string(first.begin(), first.end()));
  EXPECT_EQ(frames[1].data, kCloseStream);
  EXPECT_EQ(service.sessions().at(0).audio_bytes, kChunk);
}

TEST_F(DeepgramStream, TranscriptsFromTheServiceReachTheUi) {
  FakeSttService service(options({
      {Kind::text, 0, R"({"type":"SpeechStarted","channel":[0,1],"timestamp":0.3})"},
      {Kind::text, kChunk, results_message("so I led", false, false)},
      {Kind::text, 2 * kChunk, results_message("So I led the team.", true, false)},
      {Kind::text, 3 * kChunk, results_message("We shipped.", true, true)},
      {Kind::text, 3 * kChunk, R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":2.1})"},
  }));
  run(service, {chunk_of(kChunk, 1), chunk_of(kChunk, 2), chunk_of(kChunk, 3)});
  const auto out = emitted(app_);
  ASSERT_EQ(out.transcripts.size(), 3u);
  EXPECT_EQ(out.transcripts[0]["text"], "so I led");
  EXPECT_EQ(out.transcripts[1]["text"], "So I led the team.");
  EXPECT_EQ(out.transcripts[2]["text"], "So I led the team. We shipped.");
  EXPECT_EQ(out.transcripts[2]["isFinal"], true);
  EXPECT_EQ(out.transcripts[2]["startedAtMs"], out.transcripts[0]["startedAtMs"]);
  EXPECT_TRUE(out.errors.empty());
}

TEST_F(DeepgramStream, StopDeliversTheResultTheServiceStillHolds) {
  testing::LogCapture logs;
  FakeSttService service(options({
      {Kind::text, kChunk, results_message("and that was it", true, false)},
      {Kind::text, kChunk, results_message("thanks", true, true), 0, true},
  }));
  run(service, {chunk_of(kChunk, 1)});
  const auto out = emitted(app_);
  ASSERT_EQ(out.transcripts.size(), 2u);
  EXPECT_EQ(out.transcripts[1]["text"], "and that was it thanks");
  EXPECT_EQ(out.transcripts[1]["isFinal"], true);
  EXPECT_EQ(matching(logs.lines(), "session ready").size(), 1u);
  EXPECT_TRUE(out.errors.empty());
}

std::string words(size_t n) {
  std::string out = "w";
  for (size_t i = 1; i < n; ++i) out += " w";
  return out;
}

TEST_F(DeepgramStream, FlushOnCloseKeepsUpToFortyWords) {
  for (const size_t n : {40, 41}) {
    testing::LogCapture logs;
    const size_t from = app_.events().size();
    FakeSttService service(options({{Kind::text, kChunk, results_message(words(n), true, false)}}));
    run(service, {chunk_of(kChunk, 1)});
    const auto out = emitted(app_, from);
    ASSERT_EQ(out.transcripts.size(), n == 40 ? 2u : 1u) << n;
    EXPECT_EQ(out.transcripts.back()["isFinal"], n == 40) << n;
    EXPECT_EQ(out.transcripts.back()["text"], words(n));
    const std::string line =
        n == 40 ? "info|Deepgram[candidate] flush on close: 40 words, " +
                      std::to_string(words(n).size()) + " bytes"
                : "warning|Deepgram[candidate] dropping oversized flush on close (41 words)";
    EXPECT_EQ(matching(logs.lines(), line).size(), 1u) << n;
  }
}

TEST_F(DeepgramStream, RefusedUpgradeIsOneConnectionError) {
  testing::LogCapture logs;
  auto o = options();
  o.refuse_status = 401;
  FakeSttService service(o);
  run(service, {chunk_of(kChunk, 1)});
  const auto out = emitted(app_);
  EXPECT_EQ(out.errors,
            std::vector<std::string>{
                "Deepgram connection failed: HTTP error: 401 Unauthorized: Invalid credentials."});
  EXPECT_EQ(capture_.status().error, out.errors.at(0));
  EXPECT_FALSE(capture_.status().running);
  EXPECT_TRUE(matching(logs.lines(), "audio stream ended").empty());
  EXPECT_TRUE(matching(logs.lines(), "flush on close").empty());
  EXPECT_FALSE(audio_->push({1}));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}

TEST_F(DeepgramStream, UnusableKeyIsAConnectionErrorWithoutTheKey) {
  FakeSttService service(options());
  run(service, {chunk_of(kChunk, 1)}, "interviewer", kKey + "\r\nX-Injected: 1");
  const auto out = emitted(app_);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0], "Deepgram connection failed: the API key contains a control character");
  EXPECT_TRUE(service.sessions().empty());
}

TEST_F(DeepgramStream, CertificateFromAnUnknownCaIsRefused) {
  const auto other = testing::make_test_pki(*dir_ + "/untrusted");
  auto o = options();
  o.cert_file = other.cert_file;
  o.key_file = other.key_file;
  FakeSttService service(o);
  run(service, {chunk_of(kChunk, 1)});
  const auto out = emitted(app_);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].rfind("Deepgram connection failed: certificate verify failed", 0), 0u)
      << out.errors[0];
  EXPECT_TRUE(service.sessions().empty());
}

TEST_F(DeepgramStream, DroppedConnectionIsAStreamErrorThenAFlush) {
  testing::LogCapture logs;
  FakeSttService service(options({
      {Kind::text, kChunk, results_message("I was saying", true, false)},
      {Kind::drop, 2 * kChunk, ""},
  }));
  run(service, {chunk_of(kChunk, 1), chunk_of(kChunk, 2)});
  const auto out = emitted(app_);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].rfind("Deepgram[candidate] stream error: ", 0), 0u) << out.errors[0];
  ASSERT_EQ(out.transcripts.size(), 2u);
  EXPECT_EQ(out.transcripts[1]["text"], "I was saying");
  EXPECT_EQ(out.transcripts[1]["isFinal"], true);
  EXPECT_EQ(matching(logs.lines(), "audio stream ended").size(), 1u);
}

// A close from the service that is not the answer to CloseStream ends the stream early: the user
// is told, and the text said so far still arrives.
TEST_F(DeepgramStream, ServiceCloseBeforeTheEndIsAStreamErrorThenAFlush) {
  const std::string timeout_reason =
      "Deepgram did not receive audio data or a text message within the timeout window.";
  struct Case {
    uint16_t code;
    std::string reason;
    std::string error;
  };
  const Case cases[] = {
      {1011, timeout_reason,
       "Deepgram[candidate] stream error: closed by the service (1011 " + timeout_reason + ")"},
      {1000, "", "Deepgram[candidate] stream error: closed by the service (1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    testing::LogCapture logs;
    const size_t from = app_.events().size();
    FakeSttService service(options({
        {Kind::text, kChunk, results_message("half a", true, false)},
        {Kind::close, kChunk, c.reason, c.code},
    }));
    // The audio stays open: the close comes from the service alone.
    queue_audio(service, {chunk_of(kChunk, 1), chunk_of(kChunk, 2)});
    run_deepgram(app_, capture_, "candidate", kKey, audio_);
    service.wait_sessions_ended(1);
    const auto frames = service.sessions().at(0).frames;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().kind, "close");  // the client's answer
    EXPECT_EQ(frames.back().code, c.code);
    const auto out = emitted(app_, from);
    EXPECT_EQ(out.errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(capture_.status().running);
    ASSERT_FALSE(out.transcripts.empty());
    EXPECT_EQ(out.transcripts.back()["text"], "half a");
    EXPECT_EQ(out.transcripts.back()["isFinal"], true);
    EXPECT_EQ(matching(logs.lines(), "audio stream ended").size(), 1u);
    EXPECT_FALSE(audio_->push({1}));  // later audio is dropped
    capture_.update([](CaptureInner& s) { s.running = true; });
  }
}

// A service that goes quiet and ignores pings ends the stream after the timeout instead of
// holding it forever, whether it hangs before the upgrade, while audio flows, or after
// CloseStream. The audio channel is left open where the service went quiet mid-stream.
TEST_F(DeepgramStream, SilentServiceEndsTheStreamWithAnError) {
  ::setenv("NORVANE_STT_TIMEOUT_MS", "1000", 1);
  struct Case {
    const char* name;
    bool silent_upgrade;
    std::vector<FakeSttAction> script;
    bool close_audio;
    std::string error;
    std::string final_text;
  };
  const std::string quiet = "no message or ping answer from the service for 1 s";
  const Case cases[] = {
      {"silent before the upgrade",
       true,
       {},
       true,
       "Deepgram connection failed: no answer from the service within 1 s",
       ""},
      {"silent while audio flows",
       false,
       {{Kind::text, kChunk, results_message("where was I", true, false)},
        {Kind::silence, kChunk, ""}},
       false,
       "Deepgram[candidate] stream error: " + quiet,
       "where was I"},
      {"silent after the last audio",
       false,
       {{Kind::text, kChunk, results_message("and so on", true, false)},
        {Kind::silence, 2 * kChunk, ""}},
       true,
       "Deepgram[candidate] stream error: " + quiet,
       "and so on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = app_.events().size();
    auto o = options(c.script);
    o.silent_upgrade = c.silent_upgrade;
    FakeSttService service(o);
    queue_audio(service, {chunk_of(kChunk, 1), chunk_of(kChunk, 2)});
    if (c.close_audio) audio_->close();
    run_deepgram(app_, capture_, "candidate", kKey, audio_);
    const auto out = emitted(app_, from);
    EXPECT_EQ(out.errors, std::vector<std::string>{c.error});
    std::vector<std::string> finals;
    for (const auto& t : out.transcripts)
      if (t["isFinal"] == true) finals.push_back(t["text"]);
    EXPECT_EQ(finals, c.final_text.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.final_text});
    EXPECT_FALSE(audio_->push({1}));
    capture_.update([](CaptureInner& s) { s.running = true; });
  }
}

// A quiet service that answers pings keeps the stream: the client's keep-alive ping is answered
// and the stream ends normally once the audio does.
TEST_F(DeepgramStream, QuietServiceThatAnswersPingsKeepsTheStream) {
  ::setenv("NORVANE_STT_TIMEOUT_MS", "1000", 1);
  FakeSttService service(options());
  run_until_frame(service, "ping");
  EXPECT_TRUE(emitted(app_).errors.empty());
  EXPECT_EQ(service.sessions().at(0).frames.back().code, 1000);
}

TEST_F(DeepgramStream, AnswersPingWithItsPayload) {
  FakeSttService service(options({{Kind::ping, 0, "hb-1"}}));
  // The audio stays open until the pong is in, so the service is still reading frames.
  run_until_frame(service, "pong");
  const auto frames = service.sessions().at(0).frames;
  const auto pong =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.kind == "pong"; });
  EXPECT_EQ(pong->data, "hb-1");
  EXPECT_TRUE(emitted(app_).errors.empty());
}

TEST_F(DeepgramStream, PlainWebSocketOnLoopback) {
  auto o = options({{Kind::text, kChunk, results_message("hello", true, true)}});
  o.tls = false;
  FakeSttService service(o);
  run(service, {chunk_of(kChunk, 1)}, "interviewer");
  const auto out = emitted(app_);
  ASSERT_EQ(out.transcripts.size(), 1u);
  EXPECT_EQ(out.transcripts[0]["text"], "hello");
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
}  // namespace norvane
