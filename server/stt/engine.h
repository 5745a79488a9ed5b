#pragma once
// A streaming recogniser behind a small interface: audio in, words out. The protocol session
// decides when to ask for words and when a segment ends; an engine only decodes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bias.h"

namespace norvane::stt {

inline constexpr int kSampleRate = 16000;
// Audio is decoded, and the session decides, in 20 ms steps of stream time: what a stream gets
// does not depend on how its audio was cut into frames or how fast they came.
inline constexpr std::size_t kStepSamples = kSampleRate / 50;

struct RecognizedWord {
  std::string text;    // lower case, as the engine spells it
  double start_s = 0;  // seconds from the first sample of the stream
  double end_s = 0;
  double confidence = 0;  // 0..1
};

// One stream's decoder. Used by one thread at a time.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // 16 kHz mono samples, in stream order.
  virtual void feed(std::span<const int16_t> samples) = 0;
  // Whether the voice detector hears speech at the end of the audio fed so far.
  virtual bool in_speech() const = 0;
  // Stream time at which the voice last stopped (meaningful while !in_speech()).
  virtual double voice_ended_at() const = 0;
  // Best guess of the words of the open segment; cheap enough for a few calls a second.
  virtual std::vector<RecognizedWord> partial() = 0;
  // Closes the open segment and returns its final words; later audio starts a new segment.
  virtual std::vector<RecognizedWord> finish_segment() = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // A decoder for one connection, or nullptr while the engine's limit of decoders in use is
  // reached. Throws std::runtime_error when it cannot be made.
  // `bias`: phrases likely to be said in this stream; they shape its decoder only, and only
  // until the stream ends.
  virtual std::unique_ptr<Recognizer> open(const std::vector<BiasPhrase>& bias) = 0;
  std::unique_ptr<Recognizer> open() { return open({}); }
  // Decoders loaded right now, streaming or waiting in a pool.
  struct Counts {
    int in_use = 0;
    int idle = 0;
  };
  virtual Counts counts() const = 0;
};

}  // namespace norvane::stt
