#pragma once
// Any interleaved PCM in, 16 kHz mono s16le out, as one stream across buffers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

typedef struct soxr* soxr_t;

namespace norvane_audio {

// Values are the numeric format codes of the "Input audio" log line.
enum class SampleType : uint32_t { other = 0, float32 = 1, float64 = 2, int16 = 3, int32 = 4 };

struct PcmFormat {
  double rate = 0;
  uint32_t channels = 0;
  SampleType type = SampleType::other;

  size_t bytesPerFrame() const;
  bool operator==(const PcmFormat&) const = default;
};

inline constexpr double kOutputRate = 16000.0;

class PCMConverter {
 public:
  PCMConverter() = default;
  ~PCMConverter();
  PCMConverter(const PCMConverter&) = delete;
  PCMConverter& operator=(const PCMConverter&) = delete;

  // Builds the resampler for `format` unless it is already the current one; false when no
  // converter exists for it (unknown sample type, no channels, a rate out of range).
  bool prepare(const PcmFormat& format);

  // Converts whole interleaved frames of `format` (a trailing partial frame is ignored) and
  // returns the output samples, possibly none while the resampler fills. Filter state carries
  // over from call to call; a new format first drains the old resampler into the result.
  std::vector<int16_t> convert(const PcmFormat& format, std::span<const std::byte> data);

  // Hands out what the resampler still holds (its filter delay, about 25 ms) and ends the
  // stream; the next `convert` starts a fresh one.
  std::vector<int16_t> drain();

 private:
  void downmix(const PcmFormat& format, std::span<const std::byte> data, size_t frames);
  void resample(const float* in, size_t frames, std::vector<int16_t>& out);
  void release();

  PcmFormat inputFormat_;
  soxr_t resampler_ = nullptr;  // none while the input already is at the output rate
  bool prepared_ = false;
  std::vector<float> mono_;  // reused between calls
  std::vector<float> resampled_;
};

}  // namespace norvane_audio
