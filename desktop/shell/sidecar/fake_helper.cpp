// A scripted stand-in for the capture helper, built under the helper's name in its own folder.
// The script is a JSON array of steps, read from NORVANE_FAKE_HELPER_<source> (the value after
// --source) or else NORVANE_FAKE_HELPER:
//   ["args"]                          a "log" line with the arguments received
//   ["out", text] / ["err", text]     bytes written as given, in one write
//   ["audio", count, bytes, pause_ms] `count` "audio" lines of `bytes` bytes each
//   ["stamped", count, bytes, pause_ms] the same, each chunk starting with the monotonic clock
//                                     (nanoseconds, 8 bytes little-endian) at its write
//   ["file", path, bytes, period_us]  the raw PCM of `path` as "audio" lines of `bytes` bytes,
//                                     one every `period_us` (paced from the first, so a period
//                                     shorter than the audio it holds replays faster than real
//                                     time), then a "log" line with the number of lines written
//   ["junk", bytes]                   `bytes` bytes of "x" without a line feed, in pipe-sized
//   writes
//   ["pause", ms]   ["hang"]   ["exit", code]
// Without a script it reports its arguments and runs until killed.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<size_t>(n);
  }
}

void pause_ms(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string pcm_line(const std::string& pcm) {
  const size_t bytes = pcm.size();
  std::string b64(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(pcm.data()),
                    pcm.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return nlohmann::json{{"type", "audio"}, {"data", b64}}.dump() + "\n";
}

std::string audio_line(size_t bytes, size_t index, bool stamped = false) {
  std::string pcm(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<char>((index + i) % 251);
  if (stamped) {
    const uint64_t ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    for (size_t i = 0; i < 8 && i < bytes; ++i) pcm[i] = static_cast<char>(ns >> (8 * i));
  }
  return pcm_line(pcm);
}

void replay_file(const std::string& path, size_t bytes, int64_t period_us) {
  std::ifstream in(path, std::ios::binary);
  if (!in || bytes == 0) std::_Exit(4);
  const auto start = std::chrono::steady_clock::now();
  std::string pcm(bytes, '\0');
  size_t lines = 0;
  while (in.read(pcm.data(), static_cast<std::streamsize>(bytes)) || in.gcount() > 0) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(period_us) *
                                              static_cast<int64_t>(lines));
    write_all(1, pcm_line(pcm.substr(0, static_cast<size_t>(in.gcount()))));
    ++lines;
  }
  write_all(1, nlohmann::json{{"type", "log"},
                              {"message", "wrote " + std::to_string(lines) + " audio chunks"}}
                       .dump() +
                   "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  std::string source;
  for (int i = 1; i < argc; ++i) {
    args += (i > 1 ? " " : "") + std::string(argv[i]);
    if (std::string(argv[i - 1]) == "--source") source = argv[i];
  }
  const char* script = std::getenv(("NORVANE_FAKE_HELPER_" + source).c_str());
  if (!script) script = std::getenv("NORVANE_FAKE_HELPER");
  const auto steps = nlohmann::json::parse(script ? script : R"([["args"],["hang"]])");

  for (const auto& step : steps) {
    const auto op = step.at(0).get<std::string>();
    if (op == "args") {
      write_all(1, nlohmann::json{{"type", "log"}, {"message", args}}.dump() + "\n");
    } else if (op == "out") {
      write_all(1, step.at(1).get<std::string>());
    } else if (op == "err") {
      write_all(2, step.at(1).get<std::string>());
    } else if (op == "audio" || op == "stamped") {
      const auto count = step.at(1).get<size_t>();
      for (size_t i = 0; i < count; ++i) {
        write_all(1, audio_line(step.at(2).get<size_t>(), i, op == "stamped"));
        pause_ms(step.at(3).get<int64_t>());
      }
    } else if (op == "file") {
      replay_file(step.at(1).get<std::string>(), step.at(2).get<size_t>(),
                  step.at(3).get<int64_t>());
    } else if (op == "junk") {
      const std::string piece(64 * 1024, 'x');
      for (auto left = step.at(1).get<size_t>(); left > 0;) {
        const size_t n = std::min(left, piece.size());
        write_all(1, piece.substr(0, n));
        left -= n;
      }
    } else if (op == "pause") {
      pause_ms(step.at(1).get<int64_t>());
    } else if (op == "hang") {
      for (;;) pause_ms(1000);
    } else if (op == "exit") {
      return step.at(1).get<int>();
    }
  }
  return 0;
}
