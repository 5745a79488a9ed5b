#include "pcm_converter.h"

#include <soxr.h>

#include <cmath>
#include <cstring>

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

float sampleAt(SampleType type, const std::byte* p) {
  switch (type) {
    case SampleType::int16:
      return static_cast<float>(load<int16_t>(p)) / 32768.0f;
    case SampleType::int32:
      return static_cast<float>(static_cast<double>(load<int32_t>(p)) / 2147483648.0);
    case SampleType::float32:
      return load<float>(p);
    case SampleType::float64:
      return static_cast<float>(load<double>(p));
    case SampleType::other:
      break;
  }
  return 0.0f;
}

int16_t toInt16(float x) {
  const long v = std::lrint(x * 32768.0f);
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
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
  inputFormat_ = format;
  if (sampleBytes(format.type) == 0 || format.channels == 0 || !(format.rate >= 1000.0) ||
      !(format.rate <= 1e6)) {
    return false;
  }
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
  // The average of all channels ((L+R)/2 for stereo) cannot clip, unlike a summing downmix.
  const size_t step = sampleBytes(format.type);
  const float scale = 1.0f / static_cast<float>(format.channels);
  mono_.resize(frames);
  const std::byte* p = data.data();
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < format.channels; ++c, p += step) sum += sampleAt(format.type, p);
    mono_[f] = format.channels == 1 ? sum : sum * scale;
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
  size_t consumed = 0;
  do {
    size_t idone = 0;
    size_t odone = 0;
    const soxr_error_t error =
        soxr_process(resampler_, in ? in + consumed : nullptr, frames - consumed, &idone,
                     resampled_.data(), resampled_.size(), &odone);
    if (error) return;
    consumed += idone;
    for (size_t i = 0; i < odone; ++i) out.push_back(toInt16(resampled_[i]));
    if (idone == 0 && odone == 0) break;
    if (!in && odone < resampled_.size()) break;  // drained
  } while (consumed < frames || !in);
}

std::vector<int16_t> PCMConverter::convert(const PcmFormat& format,
                                           std::span<const std::byte> data) {
  std::vector<int16_t> out;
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
  if (resampler_) resample(nullptr, 0, out);
  release();
  return out;
}

}  // namespace norvane_audio
