// End to end against a real PulseAudio daemon (started by tests/harness/with-pulse): speech and
// tones played into null sinks come out of norvane-audio as lines.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper_process.h"

namespace norvane_audio::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// An idle null sink may hand over its first chunk only after about 2 s.
constexpr auto kStartBound = 15s;
// Rate of the helper's output audio, so a sample count divided by kRate gives seconds: 16000
// samples make one second.
constexpr double kRate = 16000;
// The single ellipsis character (U+2026) that ends each permission log line, not three dots.
const std::string kEllipsis = "\u2026";

// ---- reading the helper ----

// Reads until a line of `type` arrives; false when the bound passes first.
bool readUntilType(HelperProcess& helper, std::string_view type,
                   std::chrono::milliseconds bound = kStartBound) {
  // The time left is recomputed on each pass and clamped at zero; every line read here, matching
  // or not, stays in helper.lines() for later checks.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto line = helper.nextLine(std::max(left, 0ms));
    if (!line) return false;
    if (line->at("type") == type) return true;
  }
}

std::vector<int16_t> decode(const std::string& base64) {
  // Four base64 characters carry at most three bytes, so size * 3 / 8 samples plus one for
  // rounding hold the result: 8 characters give at most 6 bytes, and the buffer has 4 samples (8
  // bytes).
  std::vector<int16_t> samples(base64.size() * 3 / 8 + 1);
  size_t bytes = 0;
  // An odd byte count would be half a sample and is treated like a decoding error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(samples.data()), samples.size() * 2,
                        base64.data(), base64.size(), nullptr, &bytes, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      bytes % 2 != 0) {
    // Non-fatal: the test goes on with an empty chunk, so a bad line shows up as missing audio
    // rather than aborting the test.
    ADD_FAILURE() << "bad audio payload";
    return {};
  }
  samples.resize(bytes / 2);
  return samples;
}

// Joins the samples of every audio line in order; log, level, ready and error lines are skipped.
std::vector<int16_t> audioOf(std::span<const json> lines) {
  std::vector<int16_t> samples;
  for (const auto& line : lines) {
    if (line.at("type") != "audio") continue;
    const auto chunk = decode(line.at("data"));
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  return samples;
}

// "%.4f" of a value from 0 to 1.
bool isLevelText(const std::string& text) {
  // Exactly six characters: "0." plus four digits, or exactly "1.0000". So "1.5000" and "0.5" both
  // fail.
  return text.size() == 6 && (text[0] == '0' || text == "1.0000") && text[1] == '.' &&
         std::all_of(text.begin() + 2, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every line is one of the five shapes; a level line is followed by its audio line.
void expectWellFormed(const std::vector<json>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const std::string type = line.at("type");
    // Audio lines hold long base64 payloads, so the trace keeps only the first 120 characters.
    SCOPED_TRACE(line.dump().substr(0, 120));
    if (type == "audio") {
      EXPECT_FALSE(line.contains("message"));
      EXPECT_FALSE(decode(line.at("data")).empty());
    } else if (type == "level") {
      EXPECT_FALSE(line.contains("data"));
      EXPECT_TRUE(isLevelText(line.at("message")));
      // The last line read may be a level line whose audio line has not been read yet, so it has
      // no follower to check.
      if (i + 1 < lines.size()) {
        EXPECT_EQ(lines[i + 1].at("type"), "audio");
      }
    } else {
      EXPECT_TRUE(type == "log" || type == "ready" || type == "error");
      EXPECT_FALSE(line.contains("data"));
      EXPECT_TRUE(line.at("message").is_string());
    }
  }
}

// Returns lines.size() when the line is absent, which makes any EXPECT_LT against another index
// fail.
size_t indexOf(const std::vector<json>& lines, const json& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) - lines.begin();
}

// Like indexOf, a result of lines.size() means no line of that type. The microphone test uses this
// to show that no error line arrived.
size_t firstOfType(const std::vector<json>& lines, std::string_view type) {
  return std::find_if(lines.begin(), lines.end(),
                      [&](const json& l) { return l["type"] == type; }) -
         lines.begin();
}

// ---- looking at the audio ----

struct Sound {
  double start = 0, end = 0;  // seconds
  double rms = 0;             // over the sounding windows
  double duration() const { return end - start; }
};

// Where 10 ms windows rise above the noise floor, first to last.
std::optional<Sound> soundIn(std::span<const int16_t> samples) {
  // 160 samples are 10 ms at 16 kHz; a window counts as sound when its RMS is at least 200.
  constexpr size_t kWindow = 160;
  constexpr double kFloor = 200;
  std::optional<Sound> sound;
  double power = 0;
  size_t windows = 0;
  // Only whole windows are scanned; a trailing partial window is ignored.
  for (size_t w = 0; (w + 1) * kWindow <= samples.size(); ++w) {
    double sum = 0;
    for (size_t i = w * kWindow; i < (w + 1) * kWindow; ++i) sum += double(samples[i]) * samples[i];
    // Quiet windows inside a sound still lie between start and end, so they count toward duration
    // but not toward rms.
    if (std::sqrt(sum / kWindow) < kFloor) continue;
    // The start is the first loud window's first sample: window 5 begins at sample 800, which is
    // 0.05 s.
    if (!sound) sound = Sound{double(w * kWindow) / kRate};
    sound->end = double((w + 1) * kWindow) / kRate;
    // Sums the mean squares of loud windows only; rms is then the root of their average.
    power += sum / kWindow;
    ++windows;
  }
  if (sound) sound->rms = std::sqrt(power / double(windows));
  return sound;
}

// Reads until the audio holds a sound followed by `quiet` seconds without one: however late
// the server delivers, everything played has then been heard.
bool readUntilQuietAfterSound(HelperProcess& helper, double quiet = 0.4,
                              std::chrono::milliseconds bound = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto samples = audioOf(helper.lines());
    const auto sound = soundIn(samples);
    // Example: 3.0 s of audio with the sound ending at 2.5 s leaves 0.5 s of quiet, which meets
    // the default 0.4, so reading stops.
    if (sound && double(samples.size()) / kRate - sound->end >= quiet) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits for one more audio line, then rescans all the audio from the start; returns false once
    // the bound passes.
    if (!readUntilType(helper, "audio", std::max(left, 0ms))) return false;
  }
}

double zeroCrossingHz(std::span<const int16_t> samples) {
  size_t crossings = 0;
  // A zero sample counts as non-negative, so only moves across the zero line are counted.
  for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  // A sine crosses twice per cycle: 0.8 s (12800 samples) of a 440 Hz tone gives about 704
  // crossings, and 704 / 2 / 0.8 = 440.
  return double(crossings) / 2 / (double(samples.size()) / kRate);
}

// ---- the audio server ----

// A daemon of its own for a test that stops it or changes its devices.
class PrivateDaemon {
 public:
  PrivateDaemon() {
    // Each NAME=value line of the start output becomes an environment change for the helper and
    // for pactl. NORVANE_PULSE_PID and NORVANE_PULSE_DIR must be among them, or at() throws.
    const auto text = runCommand({NORVANE_WITH_PULSE, "--start"});
    if (!text) throw std::runtime_error("with-pulse --start failed");
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    pid_ = std::stoi(env_.at("NORVANE_PULSE_PID"));
  }
  // A daemon not already stopped gets SIGTERM; its directory is removed either way.
  ~PrivateDaemon() {
    if (!stopped_) stop(SIGTERM);
    fs::remove_all(env_.at("NORVANE_PULSE_DIR"));
  }

  const Env& env() const { return env_; }
  fs::path dir() const { return env_.at("NORVANE_PULSE_DIR"); }

  // Kills the daemon and waits (bounded) until it is gone.
  void stop(int signal) {
    stopped_ = true;
    ::kill(pid_, signal);
    // Up to 500 checks 10 ms apart, about 5 s, before it falls back to SIGKILL.
    for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(10ms);
    if (alive()) ::kill(pid_, SIGKILL);
  }

 private:
  // Reads pid, name and state from /proc/<pid>/stat. A missing file or a zombie (state Z), which
  // has already exited, counts as gone.
  bool alive() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  }

  Env env_;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// A failure yields the text "pactl failed" instead of an empty result, and callers compare against
// that text.
std::string pactl(const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, env).value_or("pactl failed");
}

// Counts the lines of the server's short client list that mention norvane-audio.
size_t countHelperClients(const Env& env = {}) {
  std::istringstream lines(pactl({"list", "short", "clients"}, env));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    count += line.find("norvane-audio") != std::string::npos;
  return count;
}

// Only a normal exit with that code counts; death by a signal, or no status within the wait, gives
// false.
bool exitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// ---- fixtures played into the sinks ----

class Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One directory per test process, named by its pid, holds the fixtures for the whole suite.
    dir_ = fs::temp_directory_path() / ("norvane-audio-test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The tone: 1.0 s of a 440 Hz sine at 48 kHz, two channels, 16-bit, volume 0.1.
    ASSERT_TRUE(runCommand({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone(), "synth",
                            "1.0", "sine", "440", "vol", "0.1"}));
    ASSERT_TRUE(
        runCommand({"espeak-ng", "-w", speech(), "Tell me about a project you are proud of."}));
    // Converts the spoken sentence to the format the helper emits (16 kHz mono, signed 16-bit raw)
    // to serve as the reference for length and loudness.
    ASSERT_TRUE(runCommand({"sox", speech(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                            "signed-integer", "-t", "raw", (dir_ / "speech.raw").string()}));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string tone() { return (dir_ / "tone.wav").string(); }
  static std::string speech() { return (dir_ / "speech.wav").string(); }
  // Reads the raw file back as native-order samples; an odd trailing byte is dropped.
  static std::vector<int16_t> speechAt16k() {
    std::ifstream raw(dir_ / "speech.raw", std::ios::binary);
    std::vector<char> bytes(std::istreambuf_iterator<char>(raw), {});
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }
  static bool play(const std::string& sink, const std::string& file) {
    // runCommand waits for paplay to exit, for at most 30 s, before this returns.
    return runCommand({"paplay", "-d", sink, file}).has_value();
  }

  static inline fs::path dir_;
};

TEST_F(Capture, SystemAudioDeliversWhatIsPlayed) {
  HelperProcess helper({"--source", "system"});
  // Waiting for the first audio line means the stream is already running when the tone starts, so
  // its beginning is not lost.
  ASSERT_TRUE(readUntilType(helper, "audio"));
  ASSERT_TRUE(play("spk", tone()));
  ASSERT_TRUE(readUntilQuietAfterSound(helper));
  // SIGKILL is enough here, since the quiet after the sound already shows the whole tone has
  // arrived.
  helper.kill(SIGKILL);
  ASSERT_TRUE(helper.waitExit(5s));
  EXPECT_EQ(helper.errorOutput(), "");

  const auto& lines = helper.lines();
  expectWellFormed(lines);
  EXPECT_EQ(lines.at(0), json({{"type", "log"},
                               {"message", "Requesting screen capture permission" + kEllipsis}}));
  const json ready = {{"type", "ready"}, {"message", "Capturing system audio at 16 kHz mono"}};
  const json input = {{"type", "log"}, {"message", "Input audio: 48000.0 Hz, 2 ch, 3"}};
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ready), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), input), 1);
  // The input-format log must come before any audio or level line.
  EXPECT_LT(indexOf(lines, input), firstOfType(lines, "audio"));
  EXPECT_LT(indexOf(lines, input), firstOfType(lines, "level"));

  const auto samples = audioOf(lines);
  const auto sound = soundIn(samples);
  ASSERT_TRUE(sound);
  // The sound must span the tone's 1.0 s to within 0.06 s.
  EXPECT_NEAR(sound->duration(), 1.0, 0.06);
  // Skips 0.1 s past the sound's start and takes 12800 samples (0.8 s), which ends 0.1 s before
  // the tone does and stays clear of its onset and tail.
  const auto middle = std::span(samples).subspan(size_t((sound->start + 0.1) * kRate), 12800);
  EXPECT_NEAR(zeroCrossingHz(middle), 440, 5);
  // A 0.1 full-scale sine on both channels: RMS 2317 once downmixed, level 0.386.
  EXPECT_NEAR(sound->rms, 2317, 120);
  // The highest value among all level lines of the run.
  double loudest = 0;
  for (const auto& l : lines) {
    if (l["type"] == "level")
      loudest = std::max(loudest, std::stod(l["message"].get<std::string>()));
  }
  EXPECT_NEAR(loudest, 0.386, 0.02);
}

TEST_F(Capture, MicrophoneHearsTheMicrophoneAndNotTheSpeakers) {
  // No arguments selects the microphone.
  HelperProcess helper({});
  ASSERT_TRUE(readUntilType(helper, "audio"));
  // The speakers play first; had the microphone heard them, its sound would start a second
  // early and last far longer than the speech.
  ASSERT_TRUE(play("spk", tone()));
  ASSERT_TRUE(play("micfeed", speech()));
  ASSERT_TRUE(readUntilQuietAfterSound(helper));
  helper.kill(SIGKILL);
  ASSERT_TRUE(helper.waitExit(5s));
  EXPECT_EQ(helper.errorOutput(), "");

  const auto& lines = helper.lines();
  expectWellFormed(lines);
  const json expectedStart[] = {
      {{"type", "log"}, {"message", "Requesting microphone permission" + kEllipsis}},
      {{"type", "log"}, {"message", "Mic input: 44100.0 Hz, 2 ch"}},
      {{"type", "ready"}, {"message", "Capturing microphone at 16 kHz mono"}},
  };
  for (size_t i = 0; i < std::size(expectedStart); ++i) EXPECT_EQ(lines.at(i), expectedStart[i]);

  const auto samples = audioOf(lines);
  const auto heard = soundIn(samples);
  // The reference speech is measured with the same windows and floor, so durations and RMS compare
  // directly.
  const auto spoken = soundIn(speechAt16k());
  ASSERT_TRUE(heard && spoken);
  EXPECT_NEAR(heard->duration(), spoken->duration(), 0.06);
  // Same loudness as the recording: the downmix neither adds 3 dB nor halves it.
  EXPECT_NEAR(20 * std::log10(heard->rms / spoken->rms), 0.0, 1.0);
}

TEST_F(Capture, KilledHelperLeavesNothingBehind) {
  // Counted before start, so other connections to the shared daemon do not affect the comparison.
  const size_t clientsBefore = countHelperClients();
  HelperProcess helper({});
  ASSERT_TRUE(readUntilType(helper, "audio"));
  EXPECT_EQ(countHelperClients(), clientsBefore + 1);

  // No child processes: nothing of the helper can outlive it.
  size_t children = 0;
  // Each process's stat gives pid, name, state and parent pid; any process whose parent is the
  // helper counts.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, ppid;
    if (stat >> pid >> name >> state >> ppid && ppid == std::to_string(helper.pid())) ++children;
  }
  EXPECT_EQ(children, 0u);

  helper.kill(SIGKILL);
  const auto status = helper.waitExit(5s);
  // The helper must have died by the signal, not exited by itself.
  ASSERT_TRUE(status && WIFSIGNALED(*status));
  // The server drops the connection and its stream (bounded wait).
  for (int i = 0; i < 100 && countHelperClients() != clientsBefore; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(countHelperClients(), clientsBefore);
}

TEST_F(Capture, ExitsWhenTheReaderCloses) {
  // Before any audio (noticed by watching the pipe) and while audio flows (a failed write).
  for (const std::string_view after : {"ready", "audio"}) {
    SCOPED_TRACE(after);
    HelperProcess helper({"--source", "system"});
    ASSERT_TRUE(readUntilType(helper, after));
    // Closes the read end of the helper's standard output, as a departing reader would.
    helper.closeOutput();
    EXPECT_TRUE(helper.waitExit(1s)) << "still running a second after its reader left";
  }
}

TEST(CaptureStops, StreamEndAfterStartUpIsReportedWithExitZero) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(PrivateDaemon&)> endStream;
  };
  // stop() marks the daemon stopped, so its destructor then only removes the directory.
  const auto killServer = [](PrivateDaemon& d) { d.stop(SIGKILL); };
  const Case cases[] = {
      {"server gone, mic", {}, killServer},
      {"server gone, system", {"--source", "system"}, killServer},
      {"microphone removed",
       {},
       [](PrivateDaemon& d) {
         // Unloads module-remap-source while the helper is recording the microphone.
         pactl({"unload-module", "module-remap-source"}, d.env());
       }},
      {"speakers removed",
       {"--source", "system"},
       [](PrivateDaemon& d) {
         pactl({"unload-module", "module-null-sink"}, d.env());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh daemon for each case, since each case kills it or removes a device.
    PrivateDaemon daemon;
    HelperProcess helper(c.args, daemon.env());
    ASSERT_TRUE(readUntilType(helper, "audio"));
    c.endStream(daemon);
    // Allows up to 10 s for the helper to notice the stream ended and report it.
    ASSERT_TRUE(readUntilType(helper, "error", 10s));
    EXPECT_FALSE(helper.lines().back().at("message").get<std::string>().empty());
    EXPECT_EQ(helper.nextLine(5s), std::nullopt) << "nothing follows the error line";
    // A stream that ends after start-up exits with 0, unlike a start-up failure.
    EXPECT_TRUE(exitedWith(helper.waitExit(10s), 0));
    EXPECT_EQ(helper.errorOutput(), "");
  }
}

TEST(CaptureStartUp, FailuresGiveOneErrorLineAndExitOne) {
  PrivateDaemon daemon;
  // A client of another user whose cookie the server does not know is refused.
  const fs::path dir = daemon.dir();
  // Adding others_exec to the directory and its pulse subdirectory lets user 65534 pass through to
  // the server socket inside.
  fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir / "pulse", fs::perms::others_exec, fs::perm_options::add);
  // A cookie file the server never issued, made world-readable so the other user can present it.
  std::ofstream(dir / "stranger-cookie") << std::string(256, 'x');
  fs::permissions(dir / "stranger-cookie", fs::perms::others_read, fs::perm_options::add);
  // XDG_RUNTIME_DIR "-" removes that variable for the child, and HOME points at the daemon
  // directory.
  const Env stranger = {{"PULSE_SERVER", daemon.env().at("PULSE_SERVER")},
                        {"PULSE_COOKIE", (dir / "stranger-cookie").string()},
                        {"HOME", dir.string()},
                        {"XDG_RUNTIME_DIR", "-"}};
  // setpriv runs the helper as uid and gid 65534 with no supplementary groups.
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  // No server at all: an empty runtime directory.
  const Env nowhere = {{"PULSE_SERVER", "unix:" + (dir / "nothing-here").string()},
                       {"XDG_RUNTIME_DIR", "-"}};

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> wrapper;
    std::string firstLog, error;
  };
  const std::string mic = "Requesting microphone permission" + kEllipsis;
  const std::string system = "Requesting screen capture permission" + kEllipsis;
  const Case cases[] = {
      {"no server, mic", {}, nowhere, {}, mic, "Connection refused"},
      {"no server, system", {"--source", "system"}, nowhere, {}, system, "Connection refused"},
      {"refused, mic",
       {},
       stranger,
       asNobody,
       mic,
       "Microphone access denied. Enable it in Settings \u2192 Privacy \u2192 Microphone."},
      {"refused, system", {"--source", "system"}, stranger, asNobody, system, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wrapper.empty() && ::geteuid() != 0) continue;  // only root can act as another user
    HelperProcess helper(c.args, c.env, c.wrapper);
    // Reads every line until output ends or 10 s pass without a new one.
    while (helper.nextLine(10s)) {
    }
    EXPECT_TRUE(exitedWith(helper.waitExit(10s), 1));
    const std::vector<json> expected = {{{"type", "log"}, {"message", c.firstLog}},
                                        {{"type", "error"}, {"message", c.error}}};
    // Exactly two lines: the permission log, then the error.
    EXPECT_EQ(helper.lines(), expected);
  }
}

TEST(CaptureStartUp, MicrophoneIsNeverASpeakerMonitor) {
  const std::string noMic =
      "No microphone found. Connect one or choose an input in your sound settings.";
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> pactlSteps;
    std::vector<std::string> args;
    std::string error;  // empty: capture starts and audio flows
  };
  const std::vector<std::string> system = {"--source", "system"};
  const Case cases[] = {
      // What the server does by itself once the last input device is gone.
      {"default source is the speakers' monitor",
       {{"set-default-source", "spk.monitor"}},
       {},
       noMic},
      {"default source is another sink's monitor",
       {{"set-default-source", "micfeed.monitor"}},
       {},
       noMic},
      {"no source at all",
       {{"unload-module", "module-remap-source"}, {"unload-module", "module-null-sink"}},
       {},
       noMic},
      {"system audio is still the speakers' monitor",
       {{"set-default-source", "spk.monitor"}},
       system,
       ""},
      {"a virtual microphone over a monitor is a microphone", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDaemon daemon;
    // A failing step ends the whole test through ASSERT_NE, not just this case.
    for (const auto& step : c.pactlSteps) ASSERT_NE(pactl(step, daemon.env()), "pactl failed");
    HelperProcess helper(c.args, daemon.env());
    if (c.error.empty()) {
      // A case with no expected error must reach audio and must not report an error.
      EXPECT_TRUE(readUntilType(helper, "audio"));
      EXPECT_EQ(firstOfType(helper.lines(), "error"), helper.lines().size());
      continue;
    }
    // Bounded even when the helper records instead of stopping.
    const bool stopped = readUntilType(helper, "error", 10s);
    EXPECT_TRUE(stopped) << "recorded " << audioOf(helper.lines()).size() << " samples instead";
    if (!stopped) continue;
    EXPECT_EQ(helper.nextLine(5s), std::nullopt) << "nothing follows the error line";
    // Refusing a monitor as the microphone is a start-up failure, so the exit code is 1.
    EXPECT_TRUE(exitedWith(helper.waitExit(10s), 1));
    const std::vector<json> expected = {
        {{"type", "log"}, {"message", "Requesting microphone permission" + kEllipsis}},
        {{"type", "error"}, {"message", c.error}}};
    EXPECT_EQ(helper.lines(), expected);
  }
}

}  // namespace
}  // namespace norvane_audio::testing
