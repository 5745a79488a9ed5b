#pragma once
// The PocketSphinx engine with Debian's US English model.

#include <memory>
#include <string>

#include "engine.h"

namespace norvane::stt {

struct PocketSphinxPaths {
  std::string hmm = "/usr/share/pocketsphinx/model/en-us/en-us";
  std::string lm = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::string dict = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
};

// Each decoder holds its own copy of the model (about 90 MB), so their number is bounded.
struct DecoderLimits {
  int max_in_use = 8;  // decoders streaming at once; open() gives nullptr beyond
  int keep_idle = 2;   // finished decoders kept loaded for the next streams; the rest are freed
};

// Decoder settings; the defaults were tuned on the development recordings (bench/README.md).
struct DecoderTuning {
  std::string beam = "1e-48";
  std::string wbeam = "7e-29";
  std::string lw = "6.5";
  std::string wip = "0.65";
  std::string pl_window = "5";
  std::string maxhmmpf = "3000";
  // Share of a stream's own small model when it is interpolated with the general one.
  float bias_weight = 0.3f;
  // Cepstral mean every stream starts from, comma separated; empty for the model's own.
  std::string cmninit;
};

// This PocketSphinx cannot share a loaded model between decoders that run at the same time (its
// language model keeps a lookup cache), so the engine keeps finished decoders in a pool: a model
// is loaded once per concurrent stream and later connections reuse a loaded decoder.
std::shared_ptr<SpeechEngine> make_pocketsphinx_engine(PocketSphinxPaths paths = {},
                                                       DecoderLimits limits = {}, int preload = 0,
                                                       DecoderTuning tuning = {});

}  // namespace norvane::stt
