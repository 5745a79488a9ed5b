#pragma once
// A sentence spoken by flite at test time, as 16 kHz mono samples with half a second of silence
// around it (the way the benchmark's recordings are made).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace norvane::stt::test_audio {

// `text`: lower-case words only (it goes into a shell command line).
inline std::vector<int16_t> flite_clip(const std::string& text) {
  for (char c : text) {
    if (!(c == ' ' || (c >= 'a' && c <= 'z'))) return {};
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("stt-clip-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = (dir / "clip.wav").string();
  const auto raw = (dir / "clip.raw").string();
  const std::string cmd = "flite -voice slt -t '" + text + "' -o '" + wav + "' && sox '" + wav +
                          "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw + "' pad 0.5 0.5";
  std::vector<int16_t> out;
  if (std::system(cmd.c_str()) == 0) {
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
      int16_t buf[4096];
      for (size_t n; (n = std::fread(buf, 2, 4096, f)) > 0;) out.insert(out.end(), buf, buf + n);
      std::fclose(f);
    }
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace norvane::stt::test_audio
