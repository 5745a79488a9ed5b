// norvane-transcribe end to end: the real capture helper on a private PulseAudio daemon (null
// sinks fed with espeak-ng speech), the real speech client, and the test speech service on
// loopback over TLS, whose scripted results must come out as JSON lines.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "sidecar/process.h"
#include "speech/testing/fake_stt_service.h"

namespace norvane {
namespace {

using Json = nlohmann::json;
using testing::FakeSttAction;
using testing::results_message;

// The built norvane-transcribe is looked for under the build directory that NORVANE_BUILD_DIR
// names.
std::string app_dir() {
  return std::string(std::getenv("NORVANE_BUILD_DIR")) + "/desktop/shell/app";
}

// Builds one scripted answer of the test service: once `after_bytes` of audio have arrived, it
// sends a results message with this text and these flags. The tests set `in_flight` on the last
// piece of an utterance whose joined final text they expect only after the stop.
FakeSttAction say(uint64_t after_bytes, const std::string& text, bool is_final, bool speech_final,
                  bool in_flight = false) {
  FakeSttAction a;
  a.after_bytes = after_bytes;
  a.payload = results_message(text, is_final, speech_final);
  a.in_flight = in_flight;
  return a;
}

// A program started by the test, its output gathered line by line on a thread of its own.
class Program {
 public:
  // Spawns `name`, found in `dir`, with `args`. A failed spawn throws runtime_error. The reader
  // thread starts only after child_ is set, because read() uses it.
  Program(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
    auto spawner = make_posix_spawner(dir);
    auto child = spawner->spawn(spawner->locate(name).value(), args);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(child).value();
    reader_ = std::thread([this] { read(); });
  }
  // Kills the child and joins the reader. The reader returns only when it sees EventsEnded, so the
  // destructor waits until the child's output has closed.
  ~Program() {
    child_->kill();
    reader_.join();
  }
  pid_t pid() const { return child_->pid(); }

  // Waits (at most 60 s) until `pred` holds for the lines so far.
  template <typename Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu_);
    // `pred` is checked under the lock against all lines so far, and again after every notify. The
    // result is false if it still fails after 60 s.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(lines_); });
  }
  // The exit code, after waiting for the exit (at most 60 s); -1 when ended by a signal.
  int wait_exit() {
    std::unique_lock lock(mu_);
    // -2 marks a timeout, which keeps it apart from the -1 of a child that a signal ended.
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return exited_; })) return -2;
    return code_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string errors() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  // Splits stdout on newlines and keeps an unterminated tail in `pending` for the next chunk. For
  // example, chunks "a\nb" and then "c\n" yield the lines "a" and "bc". Every event wakes the
  // waiters, and EventsEnded also ends the thread.
  void read() {
    std::string pending;
    for (;;) {
      auto event = child_->next_event();
      std::lock_guard lock(mu_);
      if (auto* out = std::get_if<StdoutChunk>(&event)) {
        pending += out->bytes;
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          lines_.push_back(pending.substr(0, nl));
      } else if (auto* err = std::get_if<StderrChunk>(&event)) {
        stderr_ += err->bytes;
      } else if (auto* done = std::get_if<Terminated>(&event)) {
        // A Terminated event without a code leaves -1, which wait_exit reports as an end by
        // signal.
        code_ = done->code.value_or(-1);
        exited_ = true;
      } else if (std::holds_alternative<EventsEnded>(event)) {
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
  }

  std::shared_ptr<ChildProcess> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string stderr_;
  bool exited_ = false;
  int code_ = -1;
};

struct Event {
  std::string name;
  Json payload;
};

// Each line must be a JSON object with "event" and "payload". Otherwise Json::parse or at()
// throws, and the throw fails the test.
std::vector<Event> parse(const std::vector<std::string>& lines) {
  std::vector<Event> out;
  for (const auto& l : lines) {
    const auto j = Json::parse(l);
    out.push_back({j.at("event"), j.at("payload")});
  }
  return out;
}

// Index of the first transcript of `role` with `text` and the final flag, or -1.
int find_transcript(const std::vector<Event>& events, const std::string& role,
                    const std::string& text, bool is_final) {
  // Returns the earliest match, so callers can compare indexes to check the order of events.
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == "transcript" && e.payload["role"] == role && e.payload["text"] == text &&
        e.payload["isFinal"] == is_final)
      return static_cast<int>(i);
  }
  return -1;
}

// capture-error payloads are plain strings and are matched by prefix. An empty prefix matches any
// capture error, which is how the tests assert that none was printed.
int find_error(const std::vector<Event>& events, const std::string& prefix) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].name == "capture-error" &&
        events[i].payload.get<std::string>().rfind(prefix, 0) == 0)
      return static_cast<int>(i);
  return -1;
}

class TranscribeEndToEnd : public ::testing::Test {
 protected:
  // Runs once for the suite. It makes a temp dir and a test PKI: the service uses its certificate,
  // and the transcriber trusts its CA through SSL_CERT_FILE. It also has espeak-ng synthesise a
  // WAV of the text said three times.
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir();
    pki_ = testing::make_test_pki(dir_);
    // Speech long enough to outlast every test; paplay loops nothing, so one file per test run.
    const std::string speech = dir_ + "/speech.wav";
    const std::string text =
        "Tell me about a project you are proud of. We shipped a new search engine in three "
        "months, and it cut the response time in half for every customer we had.";
    // The text holds no double quotes, so the surrounding quotes keep it as a single shell
    // argument to espeak-ng.
    const std::string cmd =
        "espeak-ng -w " + speech + " \"" + text + " " + text + " " + text + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { testing::remove_dir(dir_); }

  // Starts the service with `script`, plays speech into `sinks`, and runs the transcriber.
  void run(const std::string& source, std::vector<FakeSttAction> script,
           const std::vector<std::string>& sinks) {
    testing::FakeSttOptions options;
    options.cert_file = pki_.cert_file;
    options.key_file = pki_.key_file;
    options.script = std::move(script);
    // Each test gets a new service with its own script, so sessions() counts only this test's
    // connections.
    service_ = std::make_unique<testing::FakeSttService>(options);
    // Each sink gets its own paplay of the same WAV. The dual tests feed both "spk" and "micfeed",
    // so both roles hear the same speech.
    for (const auto& sink : sinks)
      players_.push_back(std::make_unique<Program>(
          "/usr/bin", "paplay", std::vector<std::string>{"-d", sink, dir_ + "/speech.wav"}));

    ::setenv("DEEPGRAM_URL", service_->url().c_str(), 1);
    ::setenv("SSL_CERT_FILE", pki_.ca_file.c_str(), 1);
    ::setenv("DEEPGRAM_API_KEY", "e2e-key", 1);
    // The spawned transcriber takes the environment set just above: the service URL, the CA to
    // trust, and a fixed key. The first test expects that key back as "Token e2e-key".
    transcriber_ = std::make_unique<Program>(app_dir(), "norvane-transcribe",
                                             std::vector<std::string>{"--source", source});
  }

  // Waits until the printed events satisfy `pred`.
  template <typename Pred>
  bool wait_events(Pred pred) {
    // All lines are parsed again on each check, so a predicate sees the whole event history in
    // order.
    return transcriber_->wait_for(
        [&](const std::vector<std::string>& lines) { return pred(parse(lines)); });
  }

  void stop_and_expect_clean_exit() {
    // SIGINT takes main's signal path: capture stops, the streams are waited for, and the program
    // exits with 0. On a mismatch, stderr is printed.
    ASSERT_EQ(::kill(transcriber_->pid(), SIGINT), 0);
    EXPECT_EQ(transcriber_->wait_exit(), 0) << transcriber_->errors();
  }

  void TearDown() override {
    // The transcriber is stopped before the players and before the service it is connected to.
    transcriber_.reset();
    players_.clear();
    service_.reset();
  }

  static inline std::string dir_;
  static inline testing::TestPki pki_;
  std::unique_ptr<testing::FakeSttService> service_;
  std::vector<std::unique_ptr<Program>> players_;
  std::unique_ptr<Program> transcriber_;
};

// 16000 samples/s × 2 bytes × 1 channel = 32000 bytes, so kSecond / 2 is half a second of audio
// sent to the service.
constexpr uint64_t kSecond = 32000;  // bytes of 16 kHz mono 16-bit audio

TEST_F(TranscribeEndToEnd, SystemAudioIsTranscribedAndStopFlushesTheHeldUtterance) {
  // An interim "Tell me" is sent at 0.5 s and the final at 1 s. At 2 s, "We shipped" is sent final
  // but not speech-final, and "in three months" is sent in flight. The wait below expects "We
  // shipped" printed as non-final, and only the stop must bring the joined final.
  run("system",
      {say(kSecond / 2, "Tell me", false, false),
       say(kSecond, "Tell me about a project.", true, true),
       say(2 * kSecond, "We shipped", true, false),
       say(2 * kSecond, "in three months", true, false, true)},
      {"spk"});
  ASSERT_TRUE(wait_events([](const auto& ev) {
    return find_transcript(ev, "candidate", "We shipped", false) >= 0;
  })) << transcriber_->errors();
  stop_and_expect_clean_exit();

  const auto events = parse(transcriber_->lines());
  const int interim = find_transcript(events, "candidate", "Tell me", false);
  const int final = find_transcript(events, "candidate", "Tell me about a project.", true);
  const int flushed = find_transcript(events, "candidate", "We shipped in three months", true);
  EXPECT_GE(interim, 0);
  EXPECT_GT(final, interim);
  EXPECT_GT(flushed, final) << "the words the service held at the stop were lost";
  EXPECT_EQ(find_error(events, ""), -1);
  // The speech was heard, not just silence.
  bool loud = false;
  for (const auto& e : events)
    if (e.name == "audio-level" && e.payload.get<double>() > 0.01) loud = true;
  EXPECT_TRUE(loud);

  const auto sessions = service_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The request target must carry endpointing=1600 and the key header. At least 2 s of audio must
  // have reached the service, the point where the last scripted answers fire.
  EXPECT_NE(sessions[0].target.find("endpointing=1600"), std::string::npos);
  EXPECT_EQ(sessions[0].headers.at("authorization"), "Token e2e-key");
  EXPECT_GE(sessions[0].audio_bytes, 2 * kSecond);
}

TEST_F(TranscribeEndToEnd, DualCaptureTranscribesBothRolesAndFlushesBoth) {
  // Each role streams to the same scripted service in its own session, so each role gets every
  // scripted answer. The check of two sessions below relies on this.
  run("dual",
      {say(kSecond, "Tell me about a project.", true, true),
       say(2 * kSecond, "We shipped", true, false),
       say(2 * kSecond, "in three months", true, false, true)},
      {"spk", "micfeed"});
  ASSERT_TRUE(wait_events([](const auto& ev) {
    return find_transcript(ev, "candidate", "We shipped", false) >= 0 &&
           find_transcript(ev, "interviewer", "We shipped", false) >= 0;
  })) << transcriber_->errors();
  stop_and_expect_clean_exit();

  const auto events = parse(transcriber_->lines());
  for (const std::string role : {"interviewer", "candidate"}) {
    SCOPED_TRACE(role);
    EXPECT_GE(find_transcript(events, role, "Tell me about a project.", true), 0);
    EXPECT_GE(find_transcript(events, role, "We shipped in three months", true), 0);
  }
  EXPECT_EQ(find_error(events, ""), -1);
  const auto sessions = service_->sessions();
  ASSERT_EQ(sessions.size(), 2u);
}

TEST_F(TranscribeEndToEnd, CaptureErrorInOneRoleLeavesTheOtherTranscribing) {
  // "Still listening." is scripted at 6 s of audio. This lets it reach the interviewer's session
  // after the candidate's error, as the second wait requires.
  run("dual",
      {say(kSecond, "Tell me about a project.", true, true),
       say(6 * kSecond, "Still listening.", true, true)},
      {"spk", "micfeed"});
  ASSERT_TRUE(wait_events([](const auto& ev) {
    return find_transcript(ev, "candidate", "Tell me about a project.", true) >= 0 &&
           find_transcript(ev, "interviewer", "Tell me about a project.", true) >= 0;
  })) << transcriber_->errors();

  // The speakers vanish: the system audio helper reports it; the microphone goes on.
  struct RestoreSpeakers {
    // Runs even when an ASSERT below returns early. It rebuilds the "spk" null sink and makes it
    // the default again for the tests that follow.
    ~RestoreSpeakers() {
      (void)std::system(
          "pactl load-module module-null-sink sink_name=spk rate=48000 channels=2 "
          "format=s16le >/dev/null && pactl set-default-sink spk");
    }
  } restore;
  // Looks up the module id of the "spk" null sink and unloads it, which takes away the candidate's
  // audio while capture is running.
  ASSERT_EQ(std::system("pactl unload-module "
                        "$(pactl list short modules | awk '/sink_name=spk/ {print $1}')"),
            0);
  ASSERT_TRUE(wait_events([](const auto& ev) {
    const int error = find_error(ev, "[candidate] ");
    // The candidate's error must carry its role prefix, and a later interviewer transcript must
    // come after it. That ordering shows the microphone stream kept going.
    return error >= 0 && find_transcript(ev, "interviewer", "Still listening.", true) > error;
  })) << transcriber_->errors();
  stop_and_expect_clean_exit();

  const auto events = parse(transcriber_->lines());
  EXPECT_EQ(find_transcript(events, "candidate", "Still listening.", true), -1);
  EXPECT_EQ(find_error(events, "[interviewer]"), -1);
}

TEST_F(TranscribeEndToEnd, WithoutAMicrophoneTheSpeakersAreNotTranscribedAsTheUser) {
  // A machine with no input device: the server's default source is the speakers' monitor.
  struct RestoreMicrophone {
    // Makes vmic the default source again, even when an assertion returns early.
    ~RestoreMicrophone() { (void)std::system("pactl set-default-source vmic"); }
  } restore;
  // With spk.monitor as the default source, the interviewer would record the speakers. The program
  // must report "No microphone found", and that helper must then stop with code 1.
  ASSERT_EQ(std::system("pactl set-default-source spk.monitor"), 0);
  run("dual", {say(kSecond, "Tell me about a project.", true, true)}, {"spk"});
  const std::string no_mic =
      "[interviewer] No microphone found. Connect one or choose an input in your sound settings.";
  ASSERT_TRUE(wait_events([&](const auto& ev) {
    return find_transcript(ev, "candidate", "Tell me about a project.", true) >= 0 &&
           find_error(ev, "Audio capture [interviewer] stopped (code 1)") >= 0;
  })) << transcriber_->errors();
  stop_and_expect_clean_exit();

  const auto events = parse(transcriber_->lines());
  const int error = find_error(events, no_mic);
  ASSERT_GE(error, 0);
  // The payload must equal the message exactly, not just start with it.
  EXPECT_EQ(events[error].payload, no_mic);
  // The stop report must come after the no-microphone message.
  EXPECT_GT(find_error(events, "Audio capture [interviewer] stopped (code 1)"), error);
  EXPECT_EQ(find_error(events, "[candidate]"), -1);
  EXPECT_EQ(find_transcript(events, "interviewer", "Tell me about a project.", true), -1);
}

}  // namespace
}  // namespace norvane
