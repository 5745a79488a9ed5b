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

// Every session is expected to send this key as "Token " plus the key, and no log line may contain
// it.
const std::string kKey = "test-key-0123456789abcdef";
// The text frame the stream is expected to send right after the last audio frame.
const std::string kCloseStream = R"({"type":"CloseStream"})";
constexpr size_t kChunk = 3200;  // 100 ms of 16 kHz mono s16le

// Only three event names are collected; any other event the stream emits is ignored here.
struct Emitted {
  std::vector<nlohmann::ordered_json> transcripts;
  std::vector<std::string> errors;
  std::vector<std::string> connection;  // the states of "speech-connection", in order
};

// What the stream emitted, from the `from`th event on.
Emitted emitted(const FakeAppHandle& app, size_t from = 0) {
  // Reads a snapshot of the fake's events. `from` lets a test that loops over cases on the shared
  // `app_` look only at its current case. A capture error's payload is a bare string; a connection
  // event's payload is an object with "state".
  Emitted out;
  const auto events = app.events();
  for (size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == "transcript") out.transcripts.push_back(e.payload);
    if (e.name == "capture-error") out.errors.push_back(e.payload.get<std::string>());
    if (e.name == "speech-connection") out.connection.push_back(e.payload["state"]);
  }
  return out;
}

// Keeps, in order, the lines that contain `part` anywhere. Tests count the result to check that a
// log line appears exactly once or not at all.
std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(part) != std::string::npos; });
  return out;
}

// A wait condition: the first session has received a frame of `kind`.
auto first_session_has_frame(std::string kind) {
  // `kind` is moved into the lambda, so the predicate owns it while `wait_until` keeps calling it.
  // Before any session exists it answers false.
  return [kind = std::move(kind)](const std::vector<FakeSttSession>& sessions) {
    return !sessions.empty() && std::any_of(sessions[0].frames.begin(), sessions[0].frames.end(),
                                            [&](const auto& f) { return f.kind == kind; });
  };
}

// Seeded, so the same `seed` always gives the same bytes. Tests rebuild an expected chunk by
// calling this again, as the reconnect test does for chunks 2 and 3. A size of 0 gives the empty
// chunk that ends the audio.
AudioChannel::Chunk chunk_of(size_t size, uint8_t seed) {
  AudioChannel::Chunk c(size);
  std::mt19937 gen(seed);
  std::generate(c.begin(), c.end(), [&] { return static_cast<uint8_t>(gen()); });
  return c;
}

class DeepgramStream : public ::testing::Test {
 protected:
  // Runs once for the suite. Pointing SSL_CERT_FILE at the test CA makes the fake service's
  // certificate verify. A PKI made under another directory is then unknown, which the certificate
  // test relies on.
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::make_temp_dir());
    pki_ = new testing::TestPki(testing::make_test_pki(*dir_ + "/trusted"));
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  // The directory is removed before the objects that name it are freed.
  static void TearDownTestSuite() {
    testing::remove_dir(*dir_);
    delete pki_;
    delete dir_;
  }
  // Clearing the settings variables makes each test start from the role defaults;
  // RequestsTheRolesSettings also calls this between its cases. Capture is set running, so a
  // failure shows as it turning false.
  void SetUp() override {
    for (const char* v : {"DEEPGRAM_MODEL", "DEEPGRAM_ENDPOINTING_MS", "DEEPGRAM_UTTERANCE_END_MS",
                          "NORVANE_STT_TIMEOUT_MS"})
      ::unsetenv(v);
    app_.window = false;  // one event per emission
    // Both roles' last-speech times start from 0, so one test's speech does not carry into the
    // next.
    last_speech_ms("interviewer").store(0);
    last_speech_ms("candidate").store(0);
    capture_.update([](CaptureInner& c) { c.running = true; });
  }

  // The service presents the suite's certificate and plays `script` on its first session.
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
    // A fresh channel each time, because a run closes the old channel's receiving side.
    audio_ = std::make_shared<AudioChannel>();
    for (auto& c : chunks) audio_->push(std::move(c));
  }

  // Runs one stream of `role` to its end over `chunks`, then closes the audio channel.
  void run(const FakeSttService& service, std::vector<AudioChannel::Chunk> chunks,
           const std::string& role = "candidate", const std::string& key = kKey) {
    queue_audio(service, std::move(chunks));
    // Closing first lets the stream send every queued chunk and then reach the end of the audio on
    // its own, on this thread.
    audio_->close();
    run_deepgram(app_, capture_, role, key, audio_);
  }

  // Streams one chunk with the audio held open until the service has a frame of `kind` from the
  // client, then ends the audio and waits for the stream to finish.
  void run_until_frame(const FakeSttService& service, const std::string& kind) {
    queue_audio(service, {chunk_of(kChunk, 1)});
    // Runs on its own thread because run_deepgram returns only once the stream has ended.
    std::thread stream([&] { run_deepgram(app_, capture_, "candidate", kKey, audio_); });
    // Holding the audio open until then keeps the connection up long enough for idle-time frames
    // such as KeepAlive, ping or pong.
    service.wait_until(first_session_has_frame(kind));
    audio_->close();
    // Joined before returning, since the thread captures this fixture by reference.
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

// The request path the service should see for these settings.
std::string query(std::string_view model, uint32_t endpointing, uint32_t utterance_end,
                  std::string_view side) {
  return "/v1/listen?" + testing::expected_listen_query(model, endpointing, utterance_end, side);
}

TEST_F(DeepgramStream, RequestsTheRolesSettings) {
  struct Case {
    std::string role;
    std::vector<std::pair<const char*, const char*>> env;
    std::string target;
  };
  // The defaults are 900/1100 ms for the interviewer and 1600/1800 ms for the candidate. The table
  // shows which overrides take: "+500" and "0" do, while " 500", "-1", "5e2", "" and 4294967296
  // (past uint32) fall back to the default. An empty model is sent as empty.
  const Case cases[] = {
      {"interviewer", {}, query("nova-2-meeting", 900, 1100, "interviewer")},
      {"candidate", {}, query("nova-2-meeting", 1600, 1800, "candidate")},
      {"candidate",
       {{"DEEPGRAM_ENDPOINTING_MS", "+500"}},
       query("nova-2-meeting", 500, 1800, "candidate")},
      {"interviewer",
       {{"DEEPGRAM_ENDPOINTING_MS", " 500"}, {"DEEPGRAM_UTTERANCE_END_MS", "-1"}},
       query("nova-2-meeting", 900, 1100, "interviewer")},
      {"candidate",
       {{"DEEPGRAM_ENDPOINTING_MS", "5e2"}, {"DEEPGRAM_UTTERANCE_END_MS", ""}},
       query("nova-2-meeting", 1600, 1800, "candidate")},
      {"interviewer",
       {{"DEEPGRAM_ENDPOINTING_MS", "4294967296"}, {"DEEPGRAM_UTTERANCE_END_MS", "0"}},
       query("nova-2-meeting", 900, 0, "interviewer")},
      {"interviewer", {{"DEEPGRAM_MODEL", ""}}, query("", 900, 1100, "interviewer")},
      {"candidate", {{"DEEPGRAM_MODEL", "nova-3"}}, query("nova-3", 1600, 1800, "candidate")},
  };
  // One service serves every case, so its sessions pile up and case i reads session i.
  FakeSttService service(options());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Clears the previous case's variables before this case sets its own.
    SetUp();
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    run(service, {chunk_of(kChunk, 1)}, c.role);
    // The session is recorded on the service's side, so this waits until the (i+1)th has ended
    // before reading it.
    service.wait_sessions_ended(i + 1);
    auto session = service.sessions().at(i);
    EXPECT_EQ(session.target, c.target) << c.role;
    EXPECT_EQ(session.headers["authorization"], "Token " + kKey);
    // The host header carries the loopback address and the service's port.
    EXPECT_EQ(session.headers["host"], "127.0.0.1:" + std::to_string(service.port()));
  }
}

TEST_F(DeepgramStream, SendsEveryChunkUnchangedInOrderThenCloseStream) {
  testing::LogCapture logs;
  FakeSttService service(options());
  std::vector<AudioChannel::Chunk> chunks;
  uint64_t total = 0;
  for (uint8_t i = 0; i < 40; ++i) {
    // Sizes vary: every seventh chunk (i = 0, 7, 14, 21, 28, 35) is one byte, and the rest are
    // kChunk + i, giving 6 one-byte chunks among 40.
    chunks.push_back(chunk_of(i % 7 == 0 ? 1 : kChunk + i, i));
    total += chunks.back().size();
  }
  const auto sent = chunks;
  run(service, chunks);
  service.wait_sessions_ended(1);

  const auto frames = service.sessions().at(0).frames;
  // 40 binary frames, then CloseStream, then the close frame: 42 in all.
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
  // The whole log, in order. The byte count in the last line is the sum of every chunk's size.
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
  // The third chunk comes after the empty one, so it is never sent.
  run(service, {first, {}, chunk_of(kChunk, 2)});
  service.wait_sessions_ended(1);
  const auto frames = service.sessions().at(0).frames;
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames[0].data == std::string(first.begin(), first.end()));
  EXPECT_EQ(frames[1].data, kCloseStream);
  // Only the first chunk's 3200 bytes reached the service.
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
  // Expected: an interim, then a final that is not the end of speech, then a speech-final result
  // that joins both finals.
  run(service, {chunk_of(kChunk, 1), chunk_of(kChunk, 2), chunk_of(kChunk, 3)});
  const auto out = emitted(app_);
  ASSERT_EQ(out.transcripts.size(), 3u);
  EXPECT_EQ(out.transcripts[0]["text"], "so I led");
  EXPECT_EQ(out.transcripts[1]["text"], "So I led the team.");
  // The held final text and the speech-final text are joined with a space.
  EXPECT_EQ(out.transcripts[2]["text"], "So I led the team. We shipped.");
  EXPECT_EQ(out.transcripts[2]["isFinal"], true);
  // The whole utterance keeps the start time of its first interim.
  EXPECT_EQ(out.transcripts[2]["startedAtMs"], out.transcripts[0]["startedAtMs"]);
  EXPECT_TRUE(out.errors.empty());
}

// The channel is closed before the run, so the stream reaches the end of the audio at once. Both
// finals are still expected, joined into one final transcript.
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
  // The session is expected to report ready exactly once.
  EXPECT_EQ(matching(logs.lines(), "session ready").size(), 1u);
  EXPECT_TRUE(out.errors.empty());
}

// n words of "w" separated by spaces: words(3) is "w w w", 2n - 1 bytes.
std::string words(size_t n) {
  std::string out = "w";
  for (size_t i = 1; i < n; ++i) out += " w";
  return out;
}

// The final result is not speech-final, so its text is still held when the audio ends. At 40 words
// the flush sends a final transcript. At 41 the flush is dropped with a warning, leaving only the
// first, non-final transcript.
TEST_F(DeepgramStream, FlushOnCloseKeepsUpToFortyWords) {
  for (const size_t n : {40, 41}) {
    testing::LogCapture logs;
    // Events from before this iteration are skipped, since `app_` is shared by both.
    const size_t from = app_.events().size();
    FakeSttService service(options({{Kind::text, kChunk, results_message(words(n), true, false)}}));
    run(service, {chunk_of(kChunk, 1)});
    const auto out = emitted(app_, from);
    ASSERT_EQ(out.transcripts.size(), n == 40 ? 2u : 1u) << n;
    EXPECT_EQ(out.transcripts.back()["isFinal"], n == 40) << n;
    EXPECT_EQ(out.transcripts.back()["text"], words(n));
    // For 40 words the byte count is 79.
    const std::string line =
        n == 40 ? "info|Deepgram[candidate] flush on close: 40 words, " +
                      std::to_string(words(n).size()) + " bytes"
                : "warning|Deepgram[candidate] dropping oversized flush on close (41 words)";
    EXPECT_EQ(matching(logs.lines(), line).size(), 1u) << n;
  }
}

// A refusal of the first connection is reported at once, with no retry.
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
  // The same text is stored as the capture's error, and capture stops.
  EXPECT_EQ(capture_.status().error, out.errors.at(0));
  EXPECT_FALSE(capture_.status().running);
  // The stream never started, so neither the end-of-audio log nor a flush appears.
  EXPECT_TRUE(matching(logs.lines(), "audio stream ended").empty());
  EXPECT_TRUE(matching(logs.lines(), "flush on close").empty());
  EXPECT_FALSE(audio_->push({1}));
  // The key is not in any log line either.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}

TEST_F(DeepgramStream, UnusableKeyIsAConnectionErrorWithoutTheKey) {
  FakeSttService service(options());
  // The key with CR LF and a header appended is refused before any connection, so the service sees
  // no session.
  run(service, {chunk_of(kChunk, 1)}, "interviewer", kKey + "\r\nX-Injected: 1");
  const auto out = emitted(app_);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0], "Deepgram connection failed: the API key contains a control character");
  EXPECT_TRUE(service.sessions().empty());
}

TEST_F(DeepgramStream, CertificateFromAnUnknownCaIsRefused) {
  // A PKI made under another directory: its CA is not in SSL_CERT_FILE.
  const auto other = testing::make_test_pki(*dir_ + "/untrusted");
  auto o = options();
  o.cert_file = other.cert_file;
  o.key_file = other.key_file;
  FakeSttService service(o);
  run(service, {chunk_of(kChunk, 1)});
  const auto out = emitted(app_);
  ASSERT_EQ(out.errors.size(), 1u);
  // rfind from position 0 matches only a prefix, so the rest of the text may vary.
  EXPECT_EQ(out.errors[0].rfind("Deepgram connection failed: certificate verify failed", 0), 0u)
      << out.errors[0];
  EXPECT_TRUE(service.sessions().empty());
}

// The channel is closed before the run, so the drop after two chunks comes at the end of the
// audio. It is reported as an error rather than reconnected.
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
  // The held final is flushed as final after the error.
  EXPECT_EQ(out.transcripts[1]["text"], "I was saying");
  EXPECT_EQ(out.transcripts[1]["isFinal"], true);
  EXPECT_EQ(matching(logs.lines(), "audio stream ended").size(), 1u);
}

// A service that goes quiet and ignores pings ends the stream after the timeout instead of
// holding it forever, whether it hangs before the upgrade or after CloseStream (mid-call it is a
// lost connection, see below).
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
  // With a timeout of 1000 ms, the messages say "1 s".
  const std::string quiet = "no message or ping answer from the service for 1 s";
  const Case cases[] = {
      {"silent before the upgrade",
       true,
       {},
       true,
       "Deepgram connection failed: no answer from the service within 1 s",
       ""},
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
    // Both cases close the audio first, so the silence comes after the end of the audio. It then
    // ends the stream with an error rather than a reconnect.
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
    // Restores running, which the error of the case just run cleared.
    capture_.update([](CaptureInner& s) { s.running = true; });
  }
}

// A final result that covers the first `seconds` of the connection's audio.
std::string final_through(const std::string& text, double seconds, bool speech_final) {
  // The result spans from the start of the connection's audio to `seconds`. At 16 kHz mono s16le,
  // 32,000 bytes a second, 0.1 s is exactly the first 3,200-byte chunk and 0.2 s the first two.
  auto j = nlohmann::json::parse(results_message(text, true, speech_final));
  j["start"] = 0.0;
  j["duration"] = seconds;
  return j.dump();
}

std::vector<std::string> binary_frames(const FakeSttSession& session) {
  std::vector<std::string> out;
  for (const auto& f : session.frames)
    if (f.kind == "binary") out.push_back(f.data);
  return out;
}

std::string bytes(const AudioChannel::Chunk& c) {
  return std::string(c.begin(), c.end());
}

// A connection lost mid-call, however it goes, comes back: the utterance held so far is final at
// once, and the audio the service had not finished and the audio captured meanwhile go out on
// the new connection, in order. No capture error.
TEST_F(DeepgramStream, LostConnectionReconnectsAndSendsWhatWasNotFinished) {
  ::setenv("NORVANE_STT_TIMEOUT_MS", "1000", 1);
  struct Case {
    const char* name;
    FakeSttAction loss;
  };
  const Case cases[] = {
      {"closed with an error code", {Kind::close, 2 * kChunk, "NET-0000", 1011}},
      {"closed normally before the end", {Kind::close, 2 * kChunk, "", 1000}},
      {"dropped", {Kind::drop, 2 * kChunk, ""}},
      {"silent, pings included", {Kind::silence, 2 * kChunk, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const size_t from = app_.events().size();
    // The first session gives a final covering only chunk 1, then loses the connection after two
    // chunks, so chunk 2 is sent but unfinished.
    auto o = options({{Kind::text, kChunk, final_through("half a", 0.1, false)}, c.loss});
    // The second session's final covers both chunks it receives.
    o.later = {{{{Kind::text, 2 * kChunk, final_through("sentence.", 0.2, true)}}}};
    FakeSttService service(o);
    queue_audio(service, {chunk_of(kChunk, 1), chunk_of(kChunk, 2)});
    std::thread stream([&] { run_deepgram(app_, capture_, "candidate", kKey, audio_); });
    service.wait_until([](const auto& sessions) { return sessions.size() == 1; });
    // Waits until both chunks are in, so the third is pushed only once the loss point is reached.
    service.wait_until([](const auto& sessions) { return sessions[0].audio_bytes == 2 * kChunk; });
    audio_->push(chunk_of(kChunk, 3));  // said while the connection is going or gone
    service.wait_until([](const auto& sessions) {
      // Chunk 2 resent plus chunk 3: two chunks on the new connection.
      return sessions.size() == 2 && sessions[1].audio_bytes == 2 * kChunk;
    });
    audio_->close();
    stream.join();

    const auto sessions = service.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(binary_frames(sessions[1]),
              (std::vector<std::string>{bytes(chunk_of(kChunk, 2)), bytes(chunk_of(kChunk, 3))}));
    const auto out = emitted(app_, from);
    EXPECT_TRUE(out.errors.empty()) << out.errors.at(0);
    // One "reconnecting" between two "connected".
    EXPECT_EQ(out.connection, (std::vector<std::string>{"connected", "reconnecting", "connected"}));
    std::vector<std::string> finals;
    for (const auto& t : out.transcripts)
      if (t["isFinal"] == true) finals.push_back(t["text"]);
    // "half a" is made final at the loss, so it is not joined with "sentence.".
    EXPECT_EQ(finals, (std::vector<std::string>{"half a", "sentence."}));
    EXPECT_EQ(matching(logs.lines(), "connection lost, reconnecting").size(), 1u);
    // A reconnect leaves capture running.
    EXPECT_TRUE(capture_.status().running);
  }
}

// A key refused on a try is fetched again; the third refusal in a row, or a refusal that cannot
// change, gives up with the capture error. Stopping while the service is away ends quietly.
TEST_F(DeepgramStream, RetriesUntilConnectedStoppedOrRefusedForGood) {
  struct Case {
    const char* name;
    std::vector<testing::FakeSttLater> later;
    bool stop_while_away;
    std::vector<std::string> keys;  // of every session
    std::vector<std::string> errors;
    std::vector<std::string> connection;
  };
  const std::string fresh = "fresh-key-0123456789";
  // A later session refused with `status`, scripting nothing. `accepted` is a later session with
  // no refusal.
  const auto refused = [](int status) { return testing::FakeSttLater{{}, status}; };
  const testing::FakeSttLater accepted{};
  // The keys follow the policy. After a 401 the next try uses the fresh key. 503 and 429 are
  // transient and keep the old key. Three 403 refusals (kKey, then fresh twice) reach
  // kMaxKeyRefusals. 400 is permanent, so there is only one retry.
  const Case cases[] = {
      {"a refused key is fetched again",
       {refused(401), accepted},
       false,
       {kKey, kKey, fresh},
       {},
       {"connected", "reconnecting", "connected"}},
      {"busy, then back",
       {refused(503), refused(429), accepted},
       false,
       {kKey, kKey, kKey, kKey},
       {},
       {"connected", "reconnecting", "connected"}},
      {"three key refusals in a row give up",
       {refused(403)},
       false,
       {kKey, kKey, fresh, fresh},
       {"Deepgram connection failed: HTTP error: 403 Forbidden: Invalid credentials."},
       {"connected", "reconnecting"}},
      {"a refusal that cannot change gives up at once",
       {refused(400)},
       false,
       {kKey, kKey},
       {"Deepgram connection failed: HTTP error: 400 Bad Request: Invalid credentials."},
       {"connected", "reconnecting"}},
      {"stopped while the service is away",
       {refused(503)},
       true,
       {},
       {},
       {"connected", "reconnecting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = app_.events().size();
    // Every case's first session gives one speech-final result, then closes with 1011 after the
    // first chunk.
    auto o = options({{Kind::text, kChunk, final_through("so far.", 0.1, true)},
                      {Kind::close, kChunk, "NET-0000", 1011}});
    o.later = c.later;
    FakeSttService service(o);
    queue_audio(service, {chunk_of(kChunk, 1)});
    std::thread stream([&] {
      // The refresh source always returns `fresh`.
      run_deepgram(app_, capture_, "candidate", kKey, audio_,
                   [&]() -> Result<std::string> { return fresh; });
    });
    // Waits for the refused try, so the audio ends during the outage.
    if (c.stop_while_away) {
      service.wait_until([](const auto& sessions) { return sessions.size() == 2; });
    } else if (c.errors.empty()) {
      service.wait_until([&](const auto& sessions) { return sessions.size() == c.keys.size(); });
    }
    // In the give-up cases the audio stays open; the stream returns by itself once the policy
    // gives up.
    if (c.errors.empty()) audio_->close();
    stream.join();

    const auto out = emitted(app_, from);
    EXPECT_EQ(out.errors, c.errors);
    EXPECT_EQ(out.connection, c.connection);
    if (!c.stop_while_away) {
      std::vector<std::string> keys;
      for (const auto& s : service.sessions()) keys.push_back(s.headers.at("authorization"));
      std::vector<std::string> want;
      for (const auto& k : c.keys) want.push_back("Token " + k);
      EXPECT_EQ(keys, want);
    }
    // Capture keeps running only when no error was emitted.
    EXPECT_EQ(capture_.status().running, c.errors.empty());
    capture_.update([](CaptureInner& s) { s.running = true; });
  }
}

// Audio beyond what is kept during an outage goes oldest first, with a log line; the newest 60 s
// reach the service once it is back.
TEST_F(DeepgramStream, AnOutageKeepsTheNewestMinuteOfAudio) {
  testing::LogCapture logs;
  // The first connection closes with 1011 before any audio.
  auto o = options({{Kind::close, 0, "NET-0000", 1011}});
  // The second session is refused with 503, and the third is accepted.
  o.later = {{{}, 503}, {}};
  o.record_audio = false;
  FakeSttService service(o);
  // The audio starts empty; all of it is pushed during the outage.
  queue_audio(service, {});
  std::thread stream([&] { run_deepgram(app_, capture_, "interviewer", kKey, audio_); });
  // The 503 answer of the second try, 0.5 s into the outage, leaves a second before the third.
  service.wait_until([](const auto& sessions) { return sessions.size() == 2; });
  // 700 chunks of 100 ms each.
  constexpr size_t kSeventySeconds = 700;
  for (size_t i = 0; i < kSeventySeconds; ++i) audio_->push(AudioChannel::Chunk(kChunk, 7));
  // 60 s at 32,000 bytes a second is 1,920,000 bytes, or 600 chunks. The other 100 chunks (10,000
  // ms) are dropped oldest first, as the log line below expects.
  constexpr uint64_t kKept = 60 * 32'000;
  service.wait_until([](const auto& sessions) {
    return sessions.size() == 3 && sessions[2].audio_bytes >= kKept;
  });
  audio_->close();
  stream.join();
  // Exactly the kept amount arrives, no more.
  EXPECT_EQ(service.sessions().at(2).audio_bytes, kKept);
  EXPECT_EQ(matching(logs.lines(), "the oldest is dropped from now on").size(), 1u);
  EXPECT_EQ(matching(logs.lines(), "10000 ms of audio dropped while the service was away").size(),
            1u);
  EXPECT_TRUE(emitted(app_).errors.empty());
}

// Nothing to say for a while: a KeepAlive goes out, so the service does not close for idleness.
TEST_F(DeepgramStream, SilenceSendsKeepAlive) {
  FakeSttService service(options());
  // The first text frame after the chunk is expected to be the KeepAlive sent after 4 s without
  // audio.
  run_until_frame(service, "text");
  const auto frames = service.sessions().at(0).frames;
  EXPECT_EQ(frames.at(0).kind, "binary");
  EXPECT_EQ(frames.at(1).kind, "text");
  EXPECT_EQ(frames.at(1).data, R"({"type":"KeepAlive"})");
  EXPECT_TRUE(emitted(app_).errors.empty());
}

// A quiet service that answers pings keeps the stream: the client's keep-alive ping is answered
// and the stream ends normally once the audio does.
TEST_F(DeepgramStream, QuietServiceThatAnswersPingsKeepsTheStream) {
  ::setenv("NORVANE_STT_TIMEOUT_MS", "1000", 1);
  FakeSttService service(options());
  // With a 1 s timeout and no messages, only the answered ping keeps the stream from the silence
  // error.
  run_until_frame(service, "ping");
  EXPECT_TRUE(emitted(app_).errors.empty());
  // A normal close ends the session.
  EXPECT_EQ(service.sessions().at(0).frames.back().code, 1000);
}

TEST_F(DeepgramStream, AnswersPingWithItsPayload) {
  // The service pings once at the start, with the payload "hb-1".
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
  // Plain WebSocket, without TLS.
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
