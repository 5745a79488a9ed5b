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

// This PocketSphinx cannot share a loaded model between decoders that run at the same time (its
// language model keeps a lookup cache), so the engine keeps finished decoders in a pool: a model
// is loaded once per concurrent stream and every later connection reuses a loaded decoder.
std::shared_ptr<SpeechEngine> make_pocketsphinx_engine(PocketSphinxPaths paths = {},
                                                       int preload = 0);

}  // namespace norvane::stt
