#pragma once
// The PocketSphinx engine with Debian's US English model.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  std::string maxhmmpf = "6500";  // the real-time factor's budget; 3000 lost words to pruning
  // Top Gaussians scored per codebook: 8 rather than the library's 4 gained 3 points on dev
  // for 0.01 of real-time factor; 16 gained little more at twice the cost.
  std::string topn = "8";
  // Passes over an utterance before its final, "yes" or "no". The best path through its word
  // lattice costs about 10 ms. The flat-lexicon pass gains most where a stream's own phrases
  // are, so only biased streams take it: their finals wait about 0.3 s more (worst about 1 s),
  // the interviewer's, which the panel holds for a pause before logging anyway.
  std::string fwdflat = "no";
  std::string biased_fwdflat = "yes";
  std::string bestpath = "yes";
  // Share of a stream's own small model when it is interpolated with the general one.
  float bias_weight = 0.3f;
  // Cepstral mean every stream starts from, comma separated; empty for the model's own. This
  // is the mean of the development speech played 12 dB below the corpus's -3 dBFS peaks, the
  // middle of the levels microphones give (`stt_eval --gain -12 --measure-cmn`); the model's
  // own mean is far from any of them.
  std::string cmninit = "47.42,1.94,1.55,17.28,-4.34,0.04,0.59,-10.80,-1.41,-4.85,4.74,0.37,-1.65";
  // How many frames of speech the starting mean counts for: the stream's own mean takes over
  // as its speech outweighs it, updated as the audio comes rather than at utterance ends, so a
  // quiet or loud microphone is heard well from its first words. 0 keeps the library's own
  // behaviour (a 5 s prior, updated when an utterance ends).
  int cmn_prior_frames = 50;
  // Further library flags with their values, e.g. {"-silprob", "0.1"}, for tuning runs.
  std::vector<std::pair<std::string, std::string>> library;
};

// This PocketSphinx cannot share a loaded model between decoders that run at the same time (its
// language model keeps a lookup cache), so the engine keeps finished decoders in a pool: a model
// is loaded once per concurrent stream and later connections reuse a loaded decoder.
std::shared_ptr<SpeechEngine> make_pocketsphinx_engine(PocketSphinxPaths paths = {},
                                                       DecoderLimits limits = {}, int preload = 0,
                                                       DecoderTuning tuning = {});

// The mean cepstrum of the speech the decoder hears in these recordings (16 kHz mono), each
// decoded as its own stream, as a `DecoderTuning::cmninit` value.
std::string measure_cepstral_mean(const std::vector<std::span<const int16_t>>& recordings,
                                  const PocketSphinxPaths& paths = {});

}  // namespace norvane::stt
