/*
 * Unit tests for the entry layer: how the argument list picks a Source, how capture texts format
 * sample rates, and how NorvaneAudio::main turns a runner's result into lines and an exit code.
 * The main test injects a factory that records the requested Source and returns a FakeRunner. The
 * runner's lines are collected through a PipeCapture and compared in order.
 */
#include "entry.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture_texts.h"
#include "pipe_capture.h"

namespace norvane_audio {
namespace {

TEST(ParseSource, ArgumentTable) {
  struct Case {
    std::vector<std::string_view> args;
    Source expected;
  };
  // The rules this table shows: only the exact flag "--source" counts, and its value matches
  // "system" in any letter case. Any other value, a missing value or "--source=system" gives mic.
  // Unrelated words around it are ignored.
  const Case cases[] = {
      {{"norvane-audio"}, Source::mic},
      {{"norvane-audio", "--source", "system"}, Source::system},
      {{"norvane-audio", "--source", "SYSTEM"}, Source::system},
      {{"norvane-audio", "--source", "System"}, Source::system},
      {{"norvane-audio", "--source", "mic"}, Source::mic},
      {{"norvane-audio", "--SOURCE", "system"}, Source::mic},
      {{"norvane-audio", "--source"}, Source::mic},
      {{"norvane-audio", "--source", "speaker"}, Source::mic},
      {{"norvane-audio", "--source=system"}, Source::mic},
      {{"norvane-audio", "-v", "--source", "system", "extra"}, Source::system},
      // Only the first "--source" counts, and the value may itself look like a flag.
      {{"norvane-audio", "--source", "mic", "--source", "system"}, Source::mic},
      {{"norvane-audio", "--source", "--source", "system"}, Source::mic},
      // The program path takes part in the scan.
      {{"--source", "system"}, Source::system},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NorvaneAudio::parseSource(c.args), c.expected)
        << ::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end()));
  }
}

TEST(CaptureTexts, RatesInShortestFormWithAFractionDigit) {
  // Rates print in their shortest form but always with at least one fraction digit: 48000 becomes
  // "48000.0", and 8000.125 stays "8000.125".
  const std::pair<double, std::string> cases[] = {
      {48000, "48000.0"}, {44100, "44100.0"}, {22050.5, "22050.5"}, {8000.125, "8000.125"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(formatRate(rate), text);
  EXPECT_EQ(micInputText(48000, 2), "Mic input: 48000.0 Hz, 2 ch");
  EXPECT_EQ(inputAudioText(44100, 1, 1), "Input audio: 44100.0 Hz, 1 ch, 1");
}

class FakeRunner : public CaptureRunner {
 public:
  // A nullopt failure plays a stream that ran and then stopped: the runner writes the error line
  // itself and returns nothing. A failure string is left for main to report.
  FakeRunner(Output& out, std::optional<std::string> failure) : out_(out), failure_(failure) {}
  std::optional<std::string> run() override {
    out_.emit("log", std::nullopt, "starting");
    if (!failure_) out_.emit("error", std::nullopt, "Connection terminated");
    return failure_;
  }

 private:
  Output& out_;
  std::optional<std::string> failure_;
};

TEST(NorvaneAudioMain, ExitCodesAndErrorLines) {
  struct Case {
    std::optional<std::string> failure;
    int exitCode;
    std::vector<nlohmann::json> lines;
  };
  const Case cases[] = {
      // Start-up failure: the entry sequence writes the one error line.
      {"Connection refused",
       1,
       {{{"type", "log"}, {"message", "starting"}},
        {{"type", "error"}, {"message", "Connection refused"}}}},
      // The stream stopped: the runner already reported it and nothing follows.
      {std::nullopt,
       0,
       {{{"type", "log"}, {"message", "starting"}},
        {{"type", "error"}, {"message", "Connection terminated"}}}},
  };
  for (const auto& c : cases) {
    testing::PipeCapture pipe;
    std::optional<Source> created;
    const std::vector<std::string_view> args = {"norvane-audio", "--source", "system"};
    // The factory receives the parsed source and the output main writes to; recording the source
    // checks that "--source system" reached it.
    const int code = NorvaneAudio::main(args, pipe.out(), [&](Source source, Output& out) {
      created = source;
      return std::make_unique<FakeRunner>(out, c.failure);
    });
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(created, Source::system);
    EXPECT_EQ(pipe.lines(), c.lines);
  }
}

}  // namespace
}  // namespace norvane_audio
