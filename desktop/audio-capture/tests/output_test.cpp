/*
 * Tests for the helper's JSON line output. formatMessage builds each line, base64 and audioLine
 * encode audio, and Output writes whole lines to a file descriptor. emitChunk pairs level lines
 * with audio lines. PipeCapture gives each test a pipe whose text is read back raw or as parsed
 * JSON lines.
 */
#include "output.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "pipe_capture.h"

namespace norvane_audio {
namespace {

using std::nullopt;

// Expected lines list keys alphabetically and leave an absent optional member out entirely. Each
// ends in one newline.
TEST(FormatMessage, ShapesHoldOnlyTheMembersGiven) {
  struct Case {
    std::string_view type;
    std::optional<std::string_view> data, message;
    std::string line;
  };
  const Case cases[] = {
      {"ready", nullopt, nullopt, "{\"type\":\"ready\"}\n"},
      {"audio", "AAE=", nullopt, "{\"data\":\"AAE=\",\"type\":\"audio\"}\n"},
      {"level", nullopt, "0.0421", "{\"message\":\"0.0421\",\"type\":\"level\"}\n"},
      {"log", "x", "y", "{\"data\":\"x\",\"message\":\"y\",\"type\":\"log\"}\n"},
      // An empty text is still present, not dropped.
      {"log", nullopt, "", "{\"message\":\"\",\"type\":\"log\"}\n"},
      // Escapes; characters beyond ASCII stay UTF-8.
      {"error", nullopt, "a\"b\\c\nd\x01",
       "{\"message\":\"a\\\"b\\\\c\\nd\\u0001\",\"type\":\"error\"}\n"},
      {"log", nullopt, "Requesting microphone permission\u2026",
       "{\"message\":\"Requesting microphone permission\u2026\",\"type\":\"log\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMessage(c.type, c.data, c.message), c.line);
}

// A bad string gives nullopt from formatMessage, and emit then writes no partial line: only the
// later ready line reaches the pipe. A lead byte cut off at the end counts as bad too.
TEST(FormatMessage, InvalidUtf8WritesNothing) {
  EXPECT_EQ(formatMessage("error", nullopt, "bad \xff byte"), nullopt);
  testing::PipeCapture pipe;
  pipe.out().emit("error", nullopt, "bad \xc3");
  pipe.out().emit("ready");
  EXPECT_EQ(pipe.text(), "{\"type\":\"ready\"}\n");
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(base64({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}), encoded);
  }
}

// The pattern i * 37 + 251 wraps modulo 256, so the bytes vary. 3200 bytes checks a long line as
// well as the short sizes.
TEST(AudioLine, SameTextAsTheGeneralWriter) {
  std::vector<uint8_t> pcm;
  for (size_t size : {2, 4, 6, 3200}) {
    pcm.resize(size);
    for (size_t i = 0; i < size; ++i) pcm[i] = static_cast<uint8_t>(i * 37 + 251);
    EXPECT_EQ(audioLine(pcm), formatMessage("audio", base64(pcm), nullopt));
  }
}

// Each thread repeats its own letter, so a line whose data is not one letter throughout means two
// writes mixed. The line count checks that none was lost.
TEST(Output, LinesFromManyThreadsNeverInterleave) {
  testing::PipeCapture pipe;
  constexpr int kThreads = 4, kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Longer than PIPE_BUF, so a split write would show.
      const std::string data(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) pipe.out().emit("audio", data);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& line : lines) {
    const std::string data = line.at("data");
    EXPECT_EQ(data, std::string(6000, data.front()));
  }
}

// With SIGPIPE ignored, writing to a pipe with no reader fails instead of ending the process.
// Closing the reader alone does not mark the output gone; only the next write does.
TEST(Output, ClosedReaderEndsTheOutput) {
  ::signal(SIGPIPE, SIG_IGN);  // as the helper's main does
  testing::PipeCapture pipe;
  pipe.closeReader();
  EXPECT_FALSE(pipe.gone());
  pipe.out().emit("ready");
  EXPECT_TRUE(pipe.gone());
}

TEST(EmitChunk, LevelPrecedesItsAudioAndIsRateLimited) {
  testing::PipeCapture pipe;
  LevelMeter meter;
  const auto t0 = LevelMeter::Clock::time_point{} + std::chrono::hours(1);
  const std::vector<int16_t> loud = {3000, -3000, 3000, -3000};
  // The first chunk brings a level line before its audio, and the one 50 ms later brings only
  // audio. The empty chunk at 200 ms writes neither.
  emitChunk(pipe.out(), meter, loud, t0);
  emitChunk(pipe.out(), meter, loud, t0 + std::chrono::milliseconds(50));
  emitChunk(pipe.out(), meter, {}, t0 + std::chrono::milliseconds(200));

  const auto lines = pipe.lines();
  const nlohmann::json level = {{"type", "level"}, {"message", "0.5000"}};
  // s16le bytes of the chunk: 3000 = 0x0BB8, -3000 = 0xF448.
  const nlohmann::json audio = {{"type", "audio"}, {"data", "uAtI9LgLSPQ="}};
  EXPECT_EQ(lines, (std::vector<nlohmann::json>{level, audio, audio}));
}

}  // namespace
}  // namespace norvane_audio
