/*
 * Turns interleaved PCM into 16 kHz mono int16. Each convert downmixes whole frames to float mono,
 * resamples through soxr when the rate differs, and rounds back to int16. The resampler's filter
 * state lives across calls until the format changes or drain ends the stream, and convert runs
 * prepare itself.
 */
#include "pcm_converter.h"

#include <soxr.h>

#include <cmath>
#include <cstring>
#include <type_traits>

namespace norvane_audio {
namespace {

size_t sampleBytes(SampleType type) {
  switch (type) {
    case SampleType::int16:
      return 2;
    case SampleType::int32:
    case SampleType::float32:
      return 4;
    case SampleType::float64:
      return 8;
    case SampleType::other:
      break;
  }
  return 0;
}

template <typename T>
T load(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
float toFloat(T v) {
  // Integers are scaled into [-1, 1): int16 by 1/32768, and int32 is divided in double by 2^31.
  if constexpr (std::is_same_v<T, int16_t>) return static_cast<float>(v) * (1.0f / 32768.0f);
  if constexpr (std::is_same_v<T, int32_t>) return static_cast<float>(double(v) / 2147483648.0);
  if constexpr (std::is_floating_point_v<T>) return static_cast<float>(v);
}

// The average of all channels ((L+R)/2 for stereo) cannot clip, unlike a summing downmix.
template <typename T>
void downmixAs(const std::byte* data, size_t frames, uint32_t channels, float* mono) {
  if (channels == 2) {  // the usual case, in a loop the compiler can vectorise
    for (size_t f = 0; f < frames; ++f, data += 2 * sizeof(T)) {
      mono[f] = (toFloat(load<T>(data)) + toFloat(load<T>(data + sizeof(T)))) * 0.5f;
    }
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c, data += sizeof(T)) sum += toFloat(load<T>(data));
    mono[f] = channels == 1 ? sum : sum * scale;
  }
}

int16_t toInt16(float x) {
  const float scaled = x * 32768.0f;
  // The negated test also catches NaN, which maps to 0, and +inf, which saturates to 32767 like
  // every value at or above it.
  if (!(scaled < 32767.0f)) return scaled != scaled ? 0 : 32767;
  if (scaled <= -32768.0f) return -32768;
  // Rounds half away from zero: 0.5 becomes 16384.5 and truncates to 16384; -0.00002 becomes
  // -0.655, then -1.155, then -1.
  return static_cast<int16_t>(scaled < 0 ? scaled - 0.5f : scaled + 0.5f);
}

}  // namespace

size_t PcmFormat::bytesPerFrame() const {
  return sampleBytes(type) * channels;
}

PCMConverter::~PCMConverter() {
  release();
}

void PCMConverter::release() {
  if (resampler_) soxr_delete(resampler_);
  resampler_ = nullptr;
  prepared_ = false;
}

bool PCMConverter::prepare(const PcmFormat& format) {
  if (prepared_ && format == inputFormat_) return true;
  release();
  // The format is recorded even when it is then rejected, but prepared_ stays false, so the next
  // call tries again.
  inputFormat_ = format;
  if (sampleBytes(format.type) == 0 || format.channels == 0 || !(format.rate >= 1000.0) ||
      !(format.rate <= 1e6)) {
    return false;
  }
  // At exactly 16000 Hz no resampler is made, and resample passes samples straight through
  // toInt16.
  if (format.rate != kOutputRate) {
    // Mono in, mono out: the downmix happens before the resampler, so it filters one channel.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    resampler_ = soxr_create(format.rate, kOutputRate, 1, &error, &io, &quality, &runtime);
    if (error || !resampler_) {
      release();
      return false;
    }
  }
  prepared_ = true;
  return true;
}

void PCMConverter::downmix(const PcmFormat& format, std::span<const std::byte> data,
                           size_t frames) {
  mono_.resize(frames);
  switch (format.type) {
    case SampleType::int16:
      return downmixAs<int16_t>(data.data(), frames, format.channels, mono_.data());
    case SampleType::int32:
      return downmixAs<int32_t>(data.data(), frames, format.channels, mono_.data());
    case SampleType::float32:
      return downmixAs<float>(data.data(), frames, format.channels, mono_.data());
    case SampleType::float64:
      return downmixAs<double>(data.data(), frames, format.channels, mono_.data());
    case SampleType::other:
      break;
  }
}

void PCMConverter::resample(const float* in, size_t frames, std::vector<int16_t>& out) {
  if (!resampler_) {  // already at the output rate
    for (size_t i = 0; i < frames; ++i) out.push_back(toInt16(in[i]));
    return;
  }
  // Room for the resampled length plus a margin; loop in case soxr hands back less per call.
  resampled_.resize(static_cast<size_t>(
                        std::ceil(kOutputRate / inputFormat_.rate * static_cast<double>(frames))) +
                    64);
  // For 4800 frames at 48 kHz, the buffer above holds ceil(16000 / 48000 * 4800) + 64 = 1664
  // samples.
  size_t consumed = 0;
  do {
    size_t idone = 0;
    size_t odone = 0;
    const soxr_error_t error =
        soxr_process(resampler_, in ? in + consumed : nullptr, frames - consumed, &idone,
                     resampled_.data(), resampled_.size(), &odone);
    // A soxr error abandons the rest of this input, and samples appended in earlier passes stay in
    // out.
    if (error) return;
    consumed += idone;
    for (size_t i = 0; i < odone; ++i) out.push_back(toInt16(resampled_[i]));
    // A pass that neither consumes nor produces ends the loop, so a stalled resampler cannot spin
    // forever.
    if (idone == 0 && odone == 0) break;
    // With null input soxr flushes its delay, and a pass that does not fill the buffer means
    // nothing is left.
    if (!in && odone < resampled_.size()) break;  // drained
  } while (consumed < frames || !in);
}

std::vector<int16_t> PCMConverter::convert(const PcmFormat& format,
                                           std::span<const std::byte> data) {
  std::vector<int16_t> out;
  // The old stream's tail goes out ahead of any samples in the new format.
  if (prepared_ && format != inputFormat_) out = drain();
  if (!prepare(format)) return out;
  const size_t frames = data.size() / format.bytesPerFrame();
  if (frames == 0) return out;
  downmix(format, data, frames);
  out.reserve(out.size() +
              static_cast<size_t>(std::ceil(kOutputRate / format.rate * double(frames))) + 64);
  resample(mono_.data(), frames, out);
  return out;
}

std::vector<int16_t> PCMConverter::drain() {
  std::vector<int16_t> out;
  // Without a resampler nothing is held back, so draining only resets prepared_, and the next
  // convert prepares again.
  if (resampler_) resample(nullptr, 0, out);
  release();
  return out;
}

}  // namespace norvane_audio
