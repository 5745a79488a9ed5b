/*
 * Checks PCMConverter, which turns interleaved buffers of several rates, channel counts and sample
 * types into mono int16 at kOutputRate. Inputs are sines from sine, fed through convertInPieces in
 * irregular sizes. drain returns the resampler's remaining output at the end of a stream. snrDb
 * fits the expected tone to the output and weighs the fit against the rest, and middle trims the
 * edges before measuring.
 */
#include "pcm_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace norvane_audio {
namespace {

constexpr double kTone = 1000.0;
constexpr double kAmplitude = 0.5;

// `seconds` of a sine on every channel, interleaved in `format`.
std::vector<std::byte> sine(const PcmFormat& format, double seconds, double hz = kTone) {
  // Frames are rounded from rate times seconds, e.g. 44100 × 3 = 132300. Every channel of a frame
  // gets the same value.
  const auto frames = static_cast<size_t>(std::lround(format.rate * seconds));
  std::vector<std::byte> bytes;
  bytes.reserve(frames * format.bytesPerFrame());
  auto put = [&bytes](const auto value) {
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  };
  for (size_t i = 0; i < frames; ++i) {
    const double x = kAmplitude * std::sin(2 * std::numbers::pi * hz * double(i) / format.rate);
    for (uint32_t c = 0; c < format.channels; ++c) {
      switch (format.type) {
        case SampleType::int16:
          // Integer types scale by their positive maximum: at the peak, 0.5 × 32767 = 16383.5
          // rounds to 16384.
          put(static_cast<int16_t>(std::lround(x * 32767)));
          break;
        case SampleType::int32:
          put(static_cast<int32_t>(std::lround(x * 2147483647.0)));
          break;
        case SampleType::float32:
          put(static_cast<float>(x));
          break;
        case SampleType::float64:
          put(x);
          break;
        // other adds no bytes, so such a format yields an empty buffer.
        case SampleType::other:
          break;
      }
    }
  }
  return bytes;
}

// Feeds `input` in awkward, varying buffer sizes, as a capture stream would.
std::vector<int16_t> convertInPieces(PCMConverter& converter, const PcmFormat& format,
                                     std::span<const std::byte> input) {
  // Sizes are in frames and the pattern repeats; 1 and 7 frames test the smallest pieces.
  static constexpr size_t kFrames[] = {997, 1, 4093, 31, 2400, 4096, 7};
  std::vector<int16_t> out;
  size_t offset = 0;
  for (size_t i = 0; offset < input.size(); ++i) {
    const size_t n =
        std::min(kFrames[i % std::size(kFrames)] * format.bytesPerFrame(), input.size() - offset);
    const auto chunk = converter.convert(format, input.subspan(offset, n));
    out.insert(out.end(), chunk.begin(), chunk.end());
    offset += n;
  }
  return out;
}

// Signal-to-noise ratio in dB of `samples` against the best-fitting `hz` sine (plus offset):
// anything that is not that tone (noise, distortion, another frequency) counts as noise.
double snrDb(std::span<const int16_t> samples, double hz) {
  // Least squares of y against sin and cos at hz: these sums form the normal equations, with the
  // mean taken separately as the DC offset.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, sum = 0;
  const double n = double(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / kOutputRate;
    const double s = std::sin(w), c = std::cos(w), y = samples[i];
    ss += s * s, cc += c * c, sc += s * c, ys += y * s, yc += y * c, sum += y;
  }
  const double det = ss * cc - sc * sc;
  // Cramer's rule on the two-by-two system gives the sine and cosine weights a and b, so a tone of
  // any phase fits.
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det, dc = sum / n;
  double signal = 0, noise = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / kOutputRate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    // Noise is what remains after removing both the fitted tone and the mean, so a constant offset
    // does not lower the ratio.
    noise += std::pow(samples[i] - fit - dc, 2);
  }
  return 10 * std::log10(signal / noise);
}

// The steady part: the resampler's start and a boundary are not what is measured.
std::span<const int16_t> middle(std::span<const int16_t> samples, size_t from, size_t to) {
  constexpr size_t kMargin = 800;  // 50 ms
  // 800 samples come off each end, so the span must be longer than 1600 samples; the caller
  // asserts more than 3200.
  return samples.subspan(from + kMargin, to - from - 2 * kMargin);
}

TEST(PCMConverter, SineComesOutAt16kHzWithLengthFrequencyAndSnr) {
  const PcmFormat formats[] = {
      {44100, 2, SampleType::float32}, {48000, 2, SampleType::int16}, {48000, 1, SampleType::int32},
      {22050, 6, SampleType::float64}, {16000, 2, SampleType::int16},
  };
  constexpr double kSeconds = 3;
  for (const auto& format : formats) {
    SCOPED_TRACE(testing::Message() << format.rate << " Hz, " << format.channels << " ch, type "
                                    << static_cast<int>(format.type));
    PCMConverter converter;
    const auto input = sine(format, kSeconds);
    auto out = convertInPieces(converter, format, input);
    const auto tail = converter.drain();
    out.insert(out.end(), tail.begin(), tail.end());
    // The length must be within kSeconds samples, that is 3, of 3 × kOutputRate.
    EXPECT_NEAR(double(out.size()), kSeconds * kOutputRate, kSeconds);
    ASSERT_GT(out.size(), 3200u);
    const auto steady = middle(out, 0, out.size());
    // At least 60 dB means the residual carries no more than a millionth of the tone's power.
    EXPECT_GE(snrDb(steady, kTone), 60.0);
    // A near miss in frequency would not fit either.
    EXPECT_LT(snrDb(steady, kTone * 1.01), 20.0);
  }
}

TEST(PCMConverter, FormatChangeMidStreamRebuildsWithoutLosingAudio) {
  const PcmFormat first{48000, 2, SampleType::int16};
  const PcmFormat second{44100, 1, SampleType::float32};
  PCMConverter converter;
  auto out = convertInPieces(converter, first, sine(first, 1));
  for (const auto& more :
       {convertInPieces(converter, second, sine(second, 1)), converter.drain()}) {
    out.insert(out.end(), more.begin(), more.end());
  }

  // The first resampler's tail comes out before the second format's audio, so nothing is lost
  // and the second second starts at sample 16000.
  EXPECT_NEAR(double(out.size()), 2 * kOutputRate, 2);
  // Both halves are measured away from their edges, so the switch near sample 16000 is not
  // counted.
  EXPECT_GE(snrDb(middle(out, 0, 16000), kTone), 60.0);
  EXPECT_GE(snrDb(middle(out, 16000, out.size()), kTone), 60.0);
}

TEST(PCMConverter, DownmixAveragesChannelsAndNeverClips) {
  // At the output rate nothing is resampled, so the samples show the downmix exactly.
  struct Case {
    std::vector<float> frame;  // one interleaved frame
    int16_t expected;
  };
  // The cases fit an average of the channels scaled by 32768 and clamped. 0.9 × 32768 rounds to
  // 29491, and 1.0 gives 32768, which clamps to 32767. (0.25 + 0) / 2 × 32768 = 4096, and four
  // channels summing to zero give 0.
  const Case cases[] = {
      {{0.5f, -0.5f}, 0},       {{0.9f, 0.9f}, 29491}, {{1.0f, 1.0f}, 32767},
      {{-1.0f, -1.0f}, -32768}, {{0.25f, 0.0f}, 4096}, {{0.3f, 0.3f, 0.3f, -0.9f}, 0},
  };
  for (const auto& c : cases) {
    PCMConverter converter;
    const PcmFormat format{kOutputRate, uint32_t(c.frame.size()), SampleType::float32};
    const auto out = converter.convert(format, std::as_bytes(std::span(c.frame)));
    EXPECT_EQ(out, std::vector<int16_t>{c.expected}) << c.frame.size() << " ch";
  }
}

TEST(PCMConverter, PassesThroughWhenAlreadyInTheOutputFormat) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 12345};
  PCMConverter converter;
  const PcmFormat format{kOutputRate, 1, SampleType::int16};
  // Every int16 value, extremes included, comes back unchanged.
  EXPECT_EQ(converter.convert(format, std::as_bytes(std::span(samples))), samples);
}

TEST(PCMConverter, RejectsFormatsItCannotRead) {
  // An unreadable type, zero channels, zero rate and a NaN rate. Each fails prepare, and convert
  // then returns nothing even when given valid bytes.
  const PcmFormat formats[] = {
      {48000, 2, SampleType::other},
      {48000, 0, SampleType::int16},
      {0, 2, SampleType::int16},
      {NAN, 1, SampleType::float32},
  };
  for (const auto& format : formats) {
    PCMConverter converter;
    EXPECT_FALSE(converter.prepare(format));
    EXPECT_TRUE(converter.convert(format, sine({48000, 2, SampleType::int16}, 0.01)).empty());
  }
  PCMConverter converter;
  // A fresh converter accepts a readable format, so the failures above come from the formats
  // alone.
  EXPECT_TRUE(converter.prepare({48000, 2, SampleType::int16}));
}

TEST(PCMConverter, PartialAndEmptyBuffersGiveNoSamples) {
  PCMConverter converter;
  const PcmFormat format{kOutputRate, 2, SampleType::int16};
  const std::vector<std::byte> threeBytes(3);
  // Two int16 channels make 4-byte frames, so empty input and three bytes hold no frame.
  EXPECT_TRUE(converter.convert(format, {}).empty());
  EXPECT_TRUE(converter.convert(format, threeBytes).empty());
  const std::vector<std::byte> fiveBytes(5);  // one frame and a partial one
  // Five bytes give one sample. The three bytes of the call before are not joined to them, which
  // would have made 8 bytes and two frames.
  EXPECT_EQ(converter.convert(format, fiveBytes).size(), 1u);
}

}  // namespace
}  // namespace norvane_audio
