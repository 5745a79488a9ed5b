// The capture path under faults at either end: the helper process misbehaving or killed by
// someone else, and the speech service refusing, closing, dropping or going silent. The helper is
// the scripted fake run as a real process; the stream is the real one, over TLS to the test service
// on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "bridge/fake_app_handle.h"
#include "sidecar/sidecar.h"
#include "sidecar/testing/sidecar_fixture.h"
#include "speech/deepgram.h"
#include "speech/segmentation.h"
#include "speech/testing/fake_stt_service.h"

namespace norvane {
namespace {

using testing::FakeSttAction;
using testing::FakeSttOptions;
using testing::FakeSttService;
using testing::results_message;
using Kind = FakeSttAction::Kind;

constexpr size_t kChunk = 3200;  // 100 ms of 16 kHz mono s16le
const std::string kSaid = "Tell me about the last system you designed.";

std::string line(const std::string& json) {
  return json + "\n";
}

struct Case {
  const char* name;
  std::string helper;                 // the fake helper's script
  std::vector<FakeSttAction> speech;  // the speech service's script
  int refuse = 0;                     // the service refuses the upgrade with this status
  bool kill_after_audio = false;      // the test kills the helper once this many bytes arrived
  uint64_t audio_bytes = 0;           // audio the service must have counted, when checked
  std::vector<std::string> errors;    // prefixes of the errors shown, in order
  bool check_errors = true;
  std::string final_text;                    // the final transcript that must come through
  const char* service_timeout_ms = nullptr;  // how long the stream waits for a silent service
};

class CaptureFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::make_temp_dir());
    pki_ = new testing::TestPki(testing::make_test_pki(*dir_ + "/pki"));
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    testing::remove_dir(*dir_);
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    sidecar::set_spawner(make_posix_spawner(FAKE_HELPER_DIR));
    sidecar::set_speech_runner(run_deepgram);
    last_speech_ms("interviewer").store(0);
    last_speech_ms("candidate").store(0);
  }
  void TearDown() override {
    sidecar::stop();
    sidecar::wait_for_tasks();
    ::unsetenv("NORVANE_FAKE_HELPER");
    ::unsetenv("DEEPGRAM_URL");
    ::unsetenv("NORVANE_STT_TIMEOUT_MS");
  }

  static std::string* dir_;
  static testing::TestPki* pki_;
};
std::string* CaptureFaults::dir_ = nullptr;
testing::TestPki* CaptureFaults::pki_ = nullptr;

TEST_F(CaptureFaults, HelperAndServiceFaults) {
  const std::string audio3 = R"(["audio", 3, 3200, 1])";
  const std::string huge =
      line(nlohmann::json{{"type", "log"}, {"message", std::string(100'000, 'x')}}.dump());
  const std::string exited_early =
      "Audio capture [interviewer] exited before receiving audio. Check microphone or system audio "
      "access.";
  // A final result the service still holds when the audio ends: sent after CloseStream only.
  const FakeSttAction held{Kind::text, 3 * kChunk, results_message(kSaid, true, false), 1000, true};

  const std::vector<Case> cases = {
      {"helper killed in the middle of a line",
       nlohmann::json::array(
           {nlohmann::json::parse(audio3), {"out", R"({"type":"audio","data":"AAAA)"}, {"hang"}})
           .dump(),
       {held},
       0,
       true,
       3 * kChunk,
       {"Audio capture [interviewer] stopped (code 137)"},
       true,
       kSaid},
      {"helper exits at once", R"([["exit", 0]])", {}, 0, false, 0, {exited_early}, true, ""},
      {"helper writes garbage and a huge line, then audio",
       nlohmann::json::array(
           {{"out", "not json\n{\"type\":7}\n[1,2\n\n{\"type\":\"level\",\"message\":\"loud\"}\n"},
            {"out", huge},
            nlohmann::json::parse(audio3),
            {"exit", 0}})
           .dump(),
       {held},
       0,
       false,
       3 * kChunk,
       {},
       true,
       kSaid},
      {"helper writes a 4 MiB line without end, then audio",
       nlohmann::json::array(
           {{"junk", 4 << 20}, {"out", "\n"}, nlohmann::json::parse(audio3), {"exit", 0}})
           .dump(),
       {held},
       0,
       false,
       3 * kChunk,
       {},
       true,
       kSaid},
      {"audio server goes away: the helper reports it and exits 1",
       nlohmann::json::array(
           {nlohmann::json::parse(audio3),
            {"out",
             line(R"({"type":"error","message":"Connection to the audio server was lost"})")},
            {"exit", 1}})
           .dump(),
       {held},
       0,
       false,
       3 * kChunk,
       {"[interviewer] Connection to the audio server was lost",
        "Audio capture [interviewer] stopped (code 1)"},
       true,
       kSaid},
      {"service refuses the key (401)",
       nlohmann::json::array({nlohmann::json::parse(audio3), {"exit", 0}}).dump(),
       {},
       401,
       false,
       0,
       {"Deepgram connection failed: HTTP error: 401"},
       true,
       ""},
      {"service refuses the request (400)",
       nlohmann::json::array({nlohmann::json::parse(audio3), {"exit", 0}}).dump(),
       {},
       400,
       false,
       0,
       {"Deepgram connection failed: HTTP error: 400"},
       true,
       ""},
      // Mid-call the stream reconnects: the held text is final at once, a stop while the
      // service is away ends the stream without an error.
      {"service closes with 1011 in the middle of an utterance",
       R"([["audio", 3, 3200, 1], ["hang"]])",
       {{Kind::text, kChunk, results_message(kSaid, true, false)},
        {Kind::close, 2 * kChunk,
         "Deepgram did not receive audio data or a text message within the timeout window.", 1011}},
       0,
       false,
       0,
       {},
       true,
       kSaid},
      {"service goes silent in the middle of an utterance, pings unanswered",
       R"([["audio", 3, 3200, 1], ["hang"]])",
       {{Kind::text, kChunk, results_message(kSaid, true, false)}, {Kind::silence, 2 * kChunk, ""}},
       0,
       false,
       0,
       {},
       true,
       kSaid,
       "2000"},
      {"service drops the connection in the middle of an utterance",
       R"([["audio", 3, 3200, 1], ["hang"]])",
       {{Kind::text, kChunk, results_message(kSaid, true, false)}, {Kind::drop, 2 * kChunk, ""}},
       0,
       false,
       0,
       {},
       true,
       kSaid},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSttOptions o;
    o.cert_file = pki_->cert_file;
    o.key_file = pki_->key_file;
    o.script = c.speech;
    o.refuse_status = c.refuse;
    FakeSttService service(o);
    ::setenv("DEEPGRAM_URL", service.url().c_str(), 1);
    if (c.service_timeout_ms) {
      ::setenv("NORVANE_STT_TIMEOUT_MS", c.service_timeout_ms, 1);
    } else {
      ::unsetenv("NORVANE_STT_TIMEOUT_MS");
    }
    testing::SidecarFixture::script("", c.helper);

    FakeAppHandle app;
    app.window = false;  // one event per emission
    CaptureState capture;
    capture.update([](CaptureInner& s) { s.running = true; });
    ASSERT_TRUE(
        sidecar::start(app, capture, "test-key-0123456789abcdef", "mic", "interviewer").ok());
    if (c.kill_after_audio) {
      service.wait_until(
          [&](const auto& s) { return !s.empty() && s[0].audio_bytes >= c.audio_bytes; });
      const auto pid = sidecar::registered_pid("interviewer");
      ASSERT_TRUE(pid);
      ::kill(*pid, SIGKILL);
    }
    // Streams that stay open end when the helper is stopped.
    if (c.helper.find("hang") != std::string::npos && !c.kill_after_audio) {
      ASSERT_TRUE(testing::eventually([&] {
        for (const auto& e : app.events())
          if (e.name == "transcript" && e.payload.value("isFinal", false)) return true;
        return false;
      }));
      sidecar::stop();
    }
    sidecar::wait_for_tasks();

    std::vector<std::string> errors;
    std::vector<std::string> finals;
    for (const auto& e : app.events()) {
      if (e.name == "capture-error") errors.push_back(e.payload.get<std::string>());
      if (e.name == "transcript" && e.payload.value("isFinal", false))
        finals.push_back(e.payload.value("text", std::string()));
    }
    if (c.check_errors) {
      ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
      for (size_t i = 0; i < errors.size(); ++i)
        EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    }
    if (!c.final_text.empty()) {
      EXPECT_EQ(finals, std::vector<std::string>{c.final_text});
    } else {
      EXPECT_TRUE(finals.empty());
    }
    if (c.audio_bytes != 0) {
      service.wait_sessions_ended(1);
      // Every whole chunk the helper wrote reached the service, and nothing else did.
      EXPECT_EQ(service.sessions().at(0).audio_bytes, c.audio_bytes);
    }
    EXPECT_FALSE(sidecar::registered_pid("interviewer"));
  }
}

}  // namespace
}  // namespace norvane
