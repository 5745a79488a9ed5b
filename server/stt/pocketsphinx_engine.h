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

// This PocketSphinx cannot share a loaded model between decoders that run at the same time (its
// language model keeps a lookup cache), so the engine keeps finished decoders in a pool: a model
// is loaded once per concurrent stream and later connections reuse a loaded decoder.
std::shared_ptr<SpeechEngine> make_pocketsphinx_engine(PocketSphinxPaths paths = {},
                                                       DecoderLimits limits = {}, int preload = 0);

}  // namespace norvane::stt
