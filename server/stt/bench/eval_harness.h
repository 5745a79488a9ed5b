#pragma once
// The speech evaluation: clips of interview speech, each with the prep of the session it belongs
// to, decoded by the plain engine and by the engine biased with that prep, side by side.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "preps.h"
#include "session.h"
#include "stream_run.h"
#include "wer.h"

namespace norvane::stt::bench {

struct Clip {
  std::string path;      // as written in the list: relative to the list's folder
  std::string category;  // "prep" (spoken from the prep) or "free"
  std::string source;    // "tts" or "human"
  std::string voice;
  std::string noise;  // "clean" or the noise added
  std::string prep;   // candidate name of the prep
  std::string side;   // whose stream says it: "interviewer" or "candidate"
  std::string reference;
  std::vector<uint8_t> pcm;
};

// One set's list. Its first line names the set ("# ... set=dev"); the sets are built, kept and
// read apart so that what is tuned on dev never sees eval.
struct EvalList {
  std::string set;
  std::vector<Clip> clips;
};

// Reads the list and its recordings; throws std::runtime_error with the reason.
EvalList read_eval_list(const std::string& path);
// The clips as calls: the clips of one prep, side, voice, noise and kind of speech, in list
// order, joined into one stream, as a live call's stream runs on. The starting mean matters
// less there, since it adapts over the earlier utterances.
EvalList as_calls(const EvalList& list);
// Whether settings may be tuned on these lists: only when every one is a dev list.
bool tuning_allowed(const std::vector<EvalList>& lists);
// Preps of an import file ({"preps": [...]}) by candidate name.
std::map<std::string, server::Prep> read_preps(const std::string& path);

// How one engine opens a stream for a clip: the query the client would send and the decoder.
struct StreamSetup {
  ListenOptions options;
  std::unique_ptr<Recognizer> recognizer;
};
struct Contender {
  std::string name;
  std::function<StreamSetup(const server::Prep&, const std::string& side)> open;
};

// The request target the desktop program opens a side's stream with; with `keyterms` the
// prep's candidate and company names are added as keyterm parameters.
std::string listen_target(const server::Prep& prep, const std::string& side, bool keyterms);
// The options the service reads from that target; throws when it refuses them.
ListenOptions listen_options(const server::Prep& prep, const std::string& side, bool keyterms);

struct ClipResult {
  WordErrors errors;
  StreamOutcome outcome;
};
// results[contender][clip]
using SetResults = std::vector<std::vector<ClipResult>>;

// Decodes every clip with every contender, `jobs` clips at a time.
SetResults evaluate(const EvalList& list, const std::map<std::string, server::Prep>& preps,
                    const std::vector<Contender>& contenders, int jobs);

// The set's table: WER per kind of speech, real-time factor, first interim latency, goals.
std::string report(const EvalList& list, const std::vector<Contender>& contenders,
                   const SetResults& results, bool per_clip);

// Word errors of the clips that match (empty filter values match all).
struct Selection {
  std::string category = {};
  std::string source = {};
  std::string noise_kind = {};  // "clean" or "noisy"
  std::string voice = {};
  std::string side = {};
};
WordErrors errors_of(const EvalList& list, const std::vector<ClipResult>& results,
                     const Selection& s);

}  // namespace norvane::stt::bench
