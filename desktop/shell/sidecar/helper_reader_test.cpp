/*
 * Tests HelperReader by feeding it standard-output chunks, and sometimes an exit, then comparing
 * three results: the captured log lines, matched against patterns where '*' stands for any text;
 * the events the fake app handle recorded; and the chunks left in the audio channel. `feed` builds
 * a fresh reader for every case and ends it before reading anything back. The table cases cover
 * splitting lines across chunks, UTF-8 repair, JSON parse errors, Base64 audio, levels, error
 * lines and the long-line limit. Separate tests cover the bounded buffer, the capture errors each
 * kind of exit implies, the end of audio, and standard error.
 */
#include "sidecar/helper_reader.h"

#include <gtest/gtest.h>

#include "bridge/fake_app_handle.h"
#include "speech/testing/log_capture.h"

namespace norvane {
namespace {

using Chunk = AudioChannel::Chunk;

// "*" in a pattern stands for any text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Without a star the pattern must equal the text. With a star, the text must start with the part
  // before it, and the rest of the pattern is tried against every suffix after that prefix. For
  // example, "info|*: a" against "info|norvane-audio[x]: a" matches the head "info|", then finds
  // the suffix ": a".
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  const auto head = pattern.substr(0, star);
  if (text.substr(0, head.size()) != head) return false;
  const auto rest = pattern.substr(star + 1);
  // The bound is inclusive, so a star may match an empty tail; a further star in `rest` is handled
  // by the recursive call.
  for (size_t i = head.size(); i <= text.size(); ++i)
    if (glob_match(rest, text.substr(i))) return true;
  return false;
}

// Every event as "via name payload".
std::vector<std::string> event_lines(const FakeAppHandle& app) {
  std::vector<std::string> out;
  // The payload is dumped as JSON, so a string payload appears quoted; the exit test relies on
  // this when it parses what follows the "app capture-error " prefix.
  for (const auto& e : app.events()) out.push_back(e.via + " " + e.name + " " + e.payload.dump());
  return out;
}

// Stops at the first pop that is not a chunk, whether the channel is empty or has ended, so it
// never blocks.
std::vector<Chunk> drain(AudioChannel& audio) {
  std::vector<Chunk> out;
  Chunk c;
  while (audio.try_pop(c) == AudioChannel::Pop::chunk) out.push_back(c);
  return out;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  // Every line gets its own line feed, so the result is one chunk made only of complete lines.
  for (auto l : lines) (out += l) += '\n';
  return out;
}

struct Outcome {
  std::vector<std::string> logs;
  std::vector<std::string> events;
  std::vector<Chunk> audio;
};

Outcome feed(const std::string& role, const std::vector<std::string>& chunks,
             std::optional<Terminated> exit = std::nullopt) {
  // Started before the reader exists, so it also collects what the reader logs on exit.
  testing::LogCapture logs;
  FakeAppHandle app;
  CaptureState capture;
  auto audio = std::make_shared<AudioChannel>();
  {
    // The reader is destroyed at the end of this scope, before the channel is drained, so every
    // chunk it pushed is already queued and the channel has been closed.
    HelperReader reader(app, capture, role, audio);
    for (const auto& c : chunks) reader.on_stdout(c);
    if (exit) reader.on_exit(*exit);
  }
  return {logs.lines(), event_lines(app), drain(*audio)};
}

TEST(HelperReaderLines, SplittingDecodingAndDispatch) {
  struct Case {
    const char* name;
    std::string role;
    std::vector<std::string> chunks;
    std::vector<std::string> logs = {};    // patterns, in order, nothing else
    std::vector<std::string> events = {};  // "via name payload", in order, nothing else
    std::vector<Chunk> audio = {};
  };
  // A complete log line whose message is the single character "a"; its length also sizes the
  // longest kept line below.
  const std::string log_a = R"({"type":"log","message":"a"})";
  const std::string audio_line = R"({"type":"audio","data":"AAEC"})";
  constexpr size_t kMax = HelperReader::kMaxLineBytes;
  // The message is sized so the whole line is exactly kMaxLineBytes long: log_a.size() - 1 + (kMax
  // - log_a.size() + 1) = kMax.
  const std::string longest_message(kMax - log_a.size() + 1, 'm');
  const std::string longest_log = R"({"type":"log","message":")" + longest_message + "\"}";
  // Two halves already make kMax + 2 bytes, so the limit is crossed in the second chunk and the
  // skip must survive into the third chunk, where the line feed comes.
  const std::string half(kMax / 2 + 1, 'h');
  // One byte over the limit, arriving whole in a single chunk together with its line feed.
  const std::string overlong(kMax + 1, 'o');
  // A case that lists no logs, events or audio asserts that nothing at all was logged, emitted or
  // queued. Level values are compared through a float dumped by ordered_json, so the expected text
  // matches however the float is serialised. Each line feed ends a line only when it is not inside
  // a skipped overlong line.
  const Case cases[] = {
      {"two lines in one chunk",
       "interviewer",
       {log_a + "\n" + R"({"message":"b","type":"ready"})" + "\n"},
       {"info|norvane-audio[interviewer]: a", "info|norvane-audio[interviewer]: b"}},
      {"a line across chunks waits for its line feed",
       "interviewer",
       {R"({"type":"lo)", R"(g","message":"a"})", "\n"},
       {"info|norvane-audio[interviewer]: a"}},
      {"text after the last line feed is held",
       "interviewer",
       {log_a + "\n" + log_a},
       {"info|*: a"}},
      {"CRLF, blank and all-blank lines",
       "interviewer",
       {"\r\n   \t\r\n" + log_a + "\r\n\n", "\xC2\xA0" + log_a + "\xE3\x80\x80\n"},
       {"info|*: a", "info|*: a"}},
      {"bad JSON then good JSON",
       "interviewer",
       {"not json\n" + log_a + "\n"},
       {"warning|norvane-audio[interviewer] parse error: * \u2014 not json", "info|*: a"}},
      {"a line without type or with a mistyped member does not parse",
       "candidate",
       {R"({"message":"x"})"
        "\n"
        R"({"type":"log","message":5})"
        "\n"
        "[1]\n"},
       {"warning|norvane-audio[candidate] parse error: missing field `type` \u2014 "
        "{\"message\":\"x\"}",
        "warning|*parse error: invalid type: integer `5`, expected a string for `message` \u2014 *",
        "warning|*parse error: invalid type: sequence, expected struct SidecarMessage \u2014 [1]"}},
      {"audio without data, with null data or bad Base64 changes nothing",
       "interviewer",
       {join_lines({R"({"type":"audio"})", R"({"type":"audio","data":null})",
                    R"({"type":"audio","data":"!!!!"})", R"({"type":"audio","data":"AAE"})",
                    R"({"type":"audio","data":"AAF="})", R"({"data":"QR==","type":"audio"})",
                    R"({"data":"A===","type":"audio"})", R"({"data":"AA=A","type":"audio"})"})}},
      {"audio forwarded in order, first chunk logged once with its size",
       "candidate",
       {join_lines({R"({"type":"audio","data":"AAEC"})", R"({"type":"audio","data":"AwQ="})",
                    R"({"type":"audio","data":""})", R"({"data":"QQ==","type":"audio"})",
                    R"({"data":"AAEC","type":"audio","x":[1]})",
                    R"({"data":"AAEC\u0041AAA","type":"audio"})"})},
       {"info|norvane-audio[candidate]: first PCM chunk (3 bytes)"},
       {},
       {{0, 1, 2}, {3, 4}, {}, {'A'}, {0, 1, 2}, {0, 1, 2, 0, 0, 0}}},
      {"level from message only",
       "interviewer",
       {R"({"type":"level","message":"0.0421"})"
        "\n"
        R"({"type":"level","data":"0.5"})"
        "\n"
        R"({"type":"level","message":"loud"})"
        "\n"
        R"({"type":"level","message":" 0.1"})"
        "\n"
        R"({"type":"level"})"
        "\n"},
       {},
       {"window audio-level " + nlohmann::ordered_json(0.0421f).dump(),
        R"(window role-audio-level {"role":"interviewer","level":)" +
            nlohmann::ordered_json(0.0421f).dump() + "}"}},
      {"type is case-sensitive: Audio is an unknown type",
       "interviewer",
       {R"({"type":"Audio","data":"AAEC"})"
        "\n"},
       {"info|norvane-audio[interviewer]: Audio"}},
      {"error lines become capture errors and reading goes on",
       "candidate",
       {R"({"type":"error","message":"Could not initialize audio converter."})"
        "\n"
        R"({"type":"error"})"
        "\n" +
        log_a + "\n"},
       {"info|*: a"},
       {R"(app capture-error "[candidate] Could not initialize audio converter.")"}},
      {"ready and log without message log nothing",
       "interviewer",
       {R"({"type":"ready"})"
        "\n"
        R"({"type":"log","message":null})"
        "\n"}},
      {"a character cut between chunks stays whole; invalid bytes are replaced",
       "interviewer",
       {"{\"type\":\"log\",\"message\":\"permission\xE2\x80", "\xA6\"}\n",
        "{\"type\":\"log\",\"message\":\"x\xFFy\"}\n"},
       {"info|*: permission\u2026", "info|*: x\uFFFDy"}},
      {"a line of the longest length kept is handled",
       "interviewer",
       {longest_log + "\n"},
       {"info|norvane-audio[interviewer]: " + longest_message}},
      {"a longer line is skipped to its line feed, across chunks, and reading goes on",
       "candidate",
       {half, half, half + "tail\n" + audio_line, "\n", overlong + "\n" + log_a + "\n"},
       {"warning|norvane-audio[candidate] line longer than 1048576 bytes skipped",
        "info|norvane-audio[candidate]: first PCM chunk (3 bytes)",
        "warning|norvane-audio[candidate] line longer than 1048576 bytes skipped", "info|*: a"},
       {},
       {{0, 1, 2}}},
  };
  // Each case goes through `feed`, so no line buffer, skip state or chunk count carries over
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = feed(c.role, c.chunks);
    // The sizes are asserted first, so the loop below never indexes past either vector; the actual
    // logs are printed on a mismatch.
    ASSERT_EQ(out.logs.size(), c.logs.size()) << ::testing::PrintToString(out.logs);
    for (size_t i = 0; i < c.logs.size(); ++i)
      EXPECT_TRUE(glob_match(c.logs[i], out.logs[i])) << c.logs[i] << " vs " << out.logs[i];
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(out.audio, c.audio);
  }
}

TEST(HelperReaderLines, ALineWithoutEndKeepsTheBufferBounded) {
  FakeAppHandle app;
  CaptureState capture;
  auto audio = std::make_shared<AudioChannel>();
  HelperReader reader(app, capture, "interviewer", audio);
  // 64 KiB pieces sent 256 times add up to 16 MiB, so an unbounded buffer would far exceed the 1
  // MiB limit.
  const std::string chunk(64 * 1024, 'x');  // one pipe read
  size_t most = 0;
  for (int i = 0; i < 256; ++i) {  // 16 MiB without a line feed
    reader.on_stdout(chunk);
    most = std::max(most, reader.buffered_bytes());
  }
  // The peak may exceed the limit by at most one chunk, because the size is checked only after a
  // whole chunk has been appended.
  EXPECT_LE(most, HelperReader::kMaxLineBytes + chunk.size());
  // The leading line feed ends the skipped line; the audio line after it must still be handled,
  // leaving nothing buffered and one chunk counted.
  reader.on_stdout("\n{\"type\":\"audio\",\"data\":\"AAEC\"}\n");
  EXPECT_EQ(reader.buffered_bytes(), 0u);
  EXPECT_EQ(reader.audio_chunks(), 1u);
}

TEST(HelperReaderExit, CodeAndAudioDecideTheCaptureErrors) {
  const std::string error_line =
      R"({"type":"error","message":"Microphone access denied. Enable it in Settings → Privacy → Microphone."})"
      "\n";
  const std::string audio_line = R"({"type":"audio","data":"AAEC"})"
                                 "\n";
  const std::string before_audio =
      "Audio capture [interviewer] exited before receiving audio. Check microphone or system "
      "audio access.";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Terminated how;
    std::vector<std::string> errors;
    int audio_chunks = 0;
  };
  // A kill by us reports the before-audio error only when no audio arrived; after audio it reports
  // nothing. A signal from elsewhere is shown as 128 plus its number, so 9 gives code 137 and 15
  // gives code 143.
  const Case cases[] = {
      {"exit 1 after an error line: two errors in order",
       {error_line},
       {1, std::nullopt},
       {"[interviewer] Microphone access denied. Enable it in Settings → Privacy → Microphone.",
        "Audio capture [interviewer] stopped (code 1)"}},
      {"killed by us before any audio", {}, {std::nullopt, 9, true}, {before_audio}},
      {"exit 0 before any audio", {}, {0, std::nullopt}, {before_audio}},
      {"exit 0 after audio", {audio_line}, {0, std::nullopt}, {}, 1},
      {"killed by us after audio", {audio_line, audio_line}, {std::nullopt, 9, true}, {}, 2},
      {"killed by someone else after audio: shown as a shell shows it",
       {audio_line},
       {std::nullopt, 9},
       {"Audio capture [interviewer] stopped (code 137)"},
       1},
      {"terminated by someone else before any audio",
       {},
       {std::nullopt, 15},
       {"Audio capture [interviewer] stopped (code 143)"}},
      {"a negative code is shown signed",
       {audio_line},
       {-2, std::nullopt},
       {"Audio capture [interviewer] stopped (code -2)"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = feed("interviewer", c.chunks, c.how);
    std::vector<std::string> errors;
    for (const auto& e : out.events)
      if (e.rfind("app capture-error ", 0) == 0)
        errors.push_back(nlohmann::json::parse(e.substr(18)).get<std::string>());
    EXPECT_EQ(errors, c.errors);
    // The last log line must be the exit summary with the number of audio chunks the reader
    // counted.
    EXPECT_EQ(out.logs.back(),
              fmt::format("info|norvane-audio[interviewer] exited after {} audio chunks",
                          c.audio_chunks));
  }
}

TEST(HelperReaderExit, EndingTheReaderEndsTheAudioAfterQueuedChunks) {
  FakeAppHandle app;
  CaptureState capture;
  auto audio = std::make_shared<AudioChannel>();
  {
    HelperReader reader(app, capture, "candidate", audio);
    reader.on_stdout(R"({"type":"audio","data":"AAEC"})"
                     "\n");
  }
  // The chunk queued before the reader ended is delivered first; the following nullopt is the end
  // of the channel, so wait_pop returns instead of blocking.
  EXPECT_EQ(audio->wait_pop(), (Chunk{0, 1, 2}));
  EXPECT_EQ(audio->wait_pop(), std::nullopt);
}

TEST(HelperReaderStderr, ChunksAreLoggedAsReceived) {
  testing::LogCapture logs;
  FakeAppHandle app;
  CaptureState capture;
  HelperReader reader(app, capture, "candidate", std::make_shared<AudioChannel>());
  // Standard error is logged as one warning per chunk, exactly as received: leading spaces and
  // embedded line feeds are kept and not split into lines.
  reader.on_stderr(" first\nsecond ");
  reader.on_stderr("\n third");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"warning|norvane-audio[candidate] stderr:  first\nsecond ",
                                      "warning|norvane-audio[candidate] stderr: \n third"}));
}

}  // namespace
}  // namespace norvane
