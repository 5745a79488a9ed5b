#include "pocketsphinx_engine.h"

#include <err.h>
#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace norvane::stt {
namespace {

constexpr int kFrameRate = 100;  // frames per second of the model's front end
// How long the detector keeps hearing speech after the voice stops, in frames.
constexpr int kPostSpeechFrames = 30;
constexpr std::size_t kPiece = kStepSamples;

// Calls `f` on each step-sized piece of `samples`, in order: the decoder's front end and the
// mean's updates then see the same pieces however the audio was framed.
template <typename F>
void for_each_piece(std::span<const int16_t> samples, F&& f) {
  while (!samples.empty()) {
    const auto piece = samples.first(std::min(kPiece, samples.size()));
    samples = samples.subspan(piece.size());
    f(piece);
  }
}

void silence_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

ps_decoder_t* load_decoder(const PocketSphinxPaths& p, const DecoderTuning& t) {
  const std::string post = std::to_string(kPostSpeechFrames);
  std::vector<std::pair<std::string, std::string>> flags = {{"-hmm", p.hmm},
                                                            {"-lm", p.lm},
                                                            {"-dict", p.dict},
                                                            {"-vad_postspeech", post},
                                                            {"-fwdflat", t.fwdflat},
                                                            {"-bestpath", t.bestpath},
                                                            {"-pl_window", t.pl_window},
                                                            {"-maxhmmpf", t.maxhmmpf},
                                                            {"-maxwpf", "10"},
                                                            {"-beam", t.beam},
                                                            {"-wbeam", t.wbeam},
                                                            {"-lw", t.lw},
                                                            {"-wip", t.wip},
                                                            {"-topn", t.topn}};
  flags.insert(flags.end(), t.library.begin(), t.library.end());
  std::vector<char*> argv;
  for (auto& [name, value] : flags) {
    argv.push_back(name.data());
    argv.push_back(value.data());
  }
  cmd_ln_t* config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (!config) throw std::runtime_error("speech model settings were refused");
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  if (!ps) throw std::runtime_error("speech model could not be loaded from " + p.hmm);
  return ps;
}

// An ARPA text as a model: the reader takes a path only, so the text goes through an
// anonymous memory file rather than the disk.
ngram_model_t* read_arpa(ps_decoder_t* ps, const std::string& text) {
  const int fd = memfd_create("bias-lm", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ngram_model_t* lm = nullptr;
  if (done == text.size()) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    lm = ngram_model_read(ps_get_config(ps), path.c_str(), NGRAM_ARPA, ps_get_logmath(ps));
  }
  close(fd);
  return lm;
}

// The cepstral mean every stream starts from: `cmninit` (comma separated) or, when that is
// empty, the mean a freshly loaded decoder has (the model's own). The model's feature settings
// file takes precedence over a -cmninit given to the decoder, so the value is applied here.
std::vector<mfcc_t> initial_cmn(ps_decoder_t* ps, const std::string& cmninit) {
  cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
  std::vector<mfcc_t> v(static_cast<std::size_t>(cmn->veclen));
  cmn_live_get(cmn, v.data());
  if (cmninit.empty()) return v;
  std::size_t i = 0;
  for (std::size_t pos = 0; pos <= cmninit.size(); ++i) {
    std::size_t end = cmninit.find(',', pos);
    if (end == std::string::npos) end = cmninit.size();
    if (i >= v.size()) throw std::runtime_error("cmninit has more values than the model");
    v[i] = FLOAT2MFCC(std::stod(cmninit.substr(pos, end - pos)));
    pos = end + 1;
  }
  if (i != v.size()) throw std::runtime_error("cmninit has fewer values than the model");
  return v;
}

// The engine's decoders: at most `max_in_use` handed out, at most `keep_idle` waiting. Shared by
// the engine and the recognisers it handed out.
struct Pool {
  PocketSphinxPaths paths;
  DecoderLimits limits;
  DecoderTuning tuning;
  std::once_flag cmn_once;
  std::vector<mfcc_t> cmn_start;  // set by the first load, before any decoder is handed out
  mutable std::mutex mu;
  std::vector<ps_decoder_t*> idle;
  int in_use = 0;
  // Small models by the phrases they were made of: the streams of one prep share one text.
  std::map<std::vector<BiasPhrase>, std::shared_ptr<const std::string>> arpa_cache;

  ~Pool() {
    for (auto* ps : idle) ps_free(ps);
  }
  ps_decoder_t* load() {
    ps_decoder_t* ps = load_decoder(paths, tuning);
    try {
      std::call_once(cmn_once, [&] { cmn_start = initial_cmn(ps, tuning.cmninit); });
    } catch (...) {
      ps_free(ps);
      throw;
    }
    return ps;
  }
  // nullptr when all decoders allowed are in use.
  ps_decoder_t* take() {
    {
      std::lock_guard lock(mu);
      if (in_use >= limits.max_in_use) return nullptr;
      ++in_use;
      if (!idle.empty()) {
        auto* ps = idle.back();
        idle.pop_back();
        return ps;
      }
    }
    try {
      return load();
    } catch (...) {
      std::lock_guard lock(mu);
      --in_use;
      throw;
    }
  }
  // `reusable`: false for a decoder whose dictionary or models a stream changed; it is freed.
  void give_back(ps_decoder_t* ps, bool reusable) {
    {
      std::lock_guard lock(mu);
      --in_use;
      if (reusable && static_cast<int>(idle.size()) < limits.keep_idle) {
        idle.push_back(ps);
        return;
      }
    }
    ps_free(ps);
    // The model is thousands of allocations spread over the threads' arenas; without a trim
    // glibc keeps the freed pages and the process stays at its peak size.
    malloc_trim(0);
  }
  std::shared_ptr<const std::string> arpa(const std::vector<BiasPhrase>& phrases) {
    {
      std::lock_guard lock(mu);
      if (auto it = arpa_cache.find(phrases); it != arpa_cache.end()) return it->second;
    }
    auto text = std::make_shared<const std::string>(bias_arpa(phrases));
    std::lock_guard lock(mu);
    if (arpa_cache.size() >= 32) arpa_cache.clear();
    arpa_cache.emplace(phrases, text);
    return text;
  }
  SpeechEngine::Counts counts() const {
    std::lock_guard lock(mu);
    return {in_use, static_cast<int>(idle.size())};
  }
};

bool is_filler(std::string_view w) {
  return w.empty() || w.front() == '<' || w.front() == '[' || w.front() == '+';
}

class PocketSphinxRecognizer final : public Recognizer {
 public:
  // Live CMN keeps a running mean of every utterance a decoder has heard, and the front end its
  // noise level, so a pooled decoder would hear this stream through the earlier callers'
  // microphones: every stream starts from the model's mean and a fresh noise estimate and adapts
  // within itself only.
  PocketSphinxRecognizer(std::shared_ptr<Pool> pool, ps_decoder_t* ps)
      : pool_(std::move(pool)), ps_(ps) {
    ps_start_stream(ps_);
    cmn_t* cmn = ps_get_feat(ps_)->cmn_struct;
    cmn_live_set(cmn, pool_->cmn_start.data());
    if (const int prior = pool_->tuning.cmn_prior_frames; prior > 0) {
      for (int j = 0; j < cmn->veclen; ++j) cmn->sum[j] = cmn->cmn_mean[j] * prior;
      cmn->nframe = prior;
      adapt_cmn_ = true;
    }
  }
  // The next stream starts a fresh utterance on this decoder, so nothing of this one's words
  // remains in its search.
  ~PocketSphinxRecognizer() override {
    if (utt_open_) ps_end_utt(ps_);
    pool_->give_back(ps_, !biased_);
  }

  // PocketSphinx can add words to a dictionary but not take them out, and the general model
  // learns the added words too: a biased decoder is freed after its stream rather than pooled,
  // so nothing of one stream's phrases reaches another's.
  void bias(const std::vector<BiasPhrase>& phrases) {
    const auto arpa = pool_->arpa(phrases);
    if (arpa->empty()) return;
    biased_ = true;
    std::set<std::string> words;
    for (const auto& p : phrases) {
      for (auto& w : bias_words(p.text)) words.insert(std::move(w));
    }
    const PronunciationLookup lookup = [this](const std::string& w) -> std::optional<std::string> {
      char* phones = ps_lookup_word(ps_, w.c_str());
      if (!phones) return std::nullopt;
      std::string out = phones;
      std::free(phones);
      return out;
    };
    for (const auto& w : words) {
      if (lookup(w)) continue;
      const std::string phones = guess_pronunciation(w, lookup);
      if (!phones.empty()) ps_add_word(ps_, w.c_str(), phones.c_str(), FALSE);
    }
    ngram_model_t* own = read_arpa(ps_, *arpa);
    if (!own) throw std::runtime_error("a stream's own language model could not be read");
    const char* general_name = ps_get_search(ps_);
    // The set holds references of its own to both models.
    ngram_model_t* models[] = {ps_get_lm(ps_, general_name), own};
    const char* names[] = {"general", "stream"};
    const float weights[] = {1 - pool_->tuning.bias_weight, pool_->tuning.bias_weight};
    ngram_model_t* set =
        ngram_model_set_init(ps_get_config(ps_), models, const_cast<char**>(names), weights, 2);
    ngram_model_free(own);
    if (!set) throw std::runtime_error("a stream's language models could not be combined");
    // A new search takes its passes from the decoder's settings; this decoder is freed after
    // the stream, so the change stays with it.
    cmd_ln_set_boolean_r(ps_get_config(ps_), "-fwdflat", pool_->tuning.biased_fwdflat == "yes");
    const int failed = ps_set_lm(ps_, "stream", set) || ps_set_search(ps_, "stream");
    ngram_model_free(set);  // the search holds it now
    if (failed) throw std::runtime_error("a stream's language model could not be used");
  }

  void feed(std::span<const int16_t> samples) override {
    for_each_piece(samples, [this](std::span<const int16_t> piece) { feed_piece(piece); });
  }

  bool in_speech() const override { return in_speech_; }
  double voice_ended_at() const override { return voice_ended_at_; }

  std::vector<RecognizedWord> partial() override {
    if (!utt_open_) return {};
    return words();
  }

  std::vector<RecognizedWord> finish_segment() override {
    if (!utt_open_) return {};
    ps_end_utt(ps_);
    utt_open_ = false;
    auto out = words();
    frame_times_.clear();
    return out;
  }

 private:
  void feed_piece(std::span<const int16_t> piece) {
    if (!utt_open_) {
      ps_start_utt(ps_);
      utt_open_ = true;
      frame_times_.clear();
    }
    const int before = ps_get_n_frames(ps_);
    ps_process_raw(ps_, piece.data(), piece.size(), FALSE, FALSE);
    time_s_ += static_cast<double>(piece.size()) / kSampleRate;
    const int after = ps_get_n_frames(ps_);
    // The library sums the frames it normalises; the mean follows that sum at once.
    if (adapt_cmn_) cmn_live_update(ps_get_feat(ps_)->cmn_struct);
    // Silence is dropped before decoding, so decoder frames are mapped back to stream time:
    // the frames a piece added are the audio just before the piece's end.
    if (after > before) frame_times_.push_back({after, time_s_});
    const bool now = ps_get_in_speech(ps_) != 0;
    if (in_speech_ && !now) {
      voice_ended_at_ =
          std::max(0.0, time_s_ - static_cast<double>(kPostSpeechFrames) / kFrameRate);
    }
    in_speech_ = now;
  }

  double frame_time(int frame) const {
    for (const auto& [end, t] : frame_times_) {
      if (frame < end) return t - static_cast<double>(end - frame) / kFrameRate;
    }
    return frame_times_.empty() ? time_s_ : frame_times_.back().second;
  }

  std::vector<RecognizedWord> words() {
    std::vector<RecognizedWord> out;
    logmath_t* lmath = ps_get_logmath(ps_);
    // A reused decoder numbers its frames on from earlier utterances; the first segment (the
    // sentence start) is frame 0 of this one.
    std::optional<int> base;
    for (ps_seg_t* seg = ps_seg_iter(ps_); seg; seg = ps_seg_next(seg)) {
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      if (!base) base = sf;
      sf -= *base;
      ef -= *base;
      std::string w = ps_seg_word(seg);
      if (is_filler(w)) continue;
      if (auto paren = w.find('('); paren != std::string::npos && paren > 0) w.resize(paren);
      int32 ascr = 0, lscr = 0, lback = 0;
      const double p = logmath_exp(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback));
      out.push_back({std::move(w), frame_time(sf), frame_time(ef + 1), p > 0 && p <= 1 ? p : 1.0});
    }
    return out;
  }

  std::shared_ptr<Pool> pool_;
  ps_decoder_t* ps_;
  bool utt_open_ = false;
  bool biased_ = false;
  bool adapt_cmn_ = false;
  bool in_speech_ = false;
  double time_s_ = 0;
  double voice_ended_at_ = 0;
  std::vector<std::pair<int, double>> frame_times_;  // (frames so far, stream time)
};

class PocketSphinxEngine final : public SpeechEngine {
 public:
  explicit PocketSphinxEngine(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<Recognizer> open(const std::vector<BiasPhrase>& bias) override {
    ps_decoder_t* ps = pool_->take();
    if (!ps) return nullptr;
    auto rec = std::make_unique<PocketSphinxRecognizer>(pool_, ps);
    if (!bias.empty()) rec->bias(bias);
    return rec;
  }
  Counts counts() const override { return pool_->counts(); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::string measure_cepstral_mean(const std::vector<std::span<const int16_t>>& recordings,
                                  const PocketSphinxPaths& paths) {
  silence_library_log();
  ps_decoder_t* ps = load_decoder(paths, {});
  cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
  std::vector<double> total(static_cast<std::size_t>(cmn->veclen), 0.0);
  double frames = 0;
  // Live CMN sums the frames it normalises; taking the sum after every piece keeps it from
  // decaying the sum on long recordings.
  const auto take = [&] {
    for (int j = 0; j < cmn->veclen; ++j) {
      total[static_cast<std::size_t>(j)] += MFCC2FLOAT(cmn->sum[j]);
      cmn->sum[j] = 0;
    }
    frames += cmn->nframe;
    cmn->nframe = 0;
  };
  for (const auto samples : recordings) {
    ps_start_stream(ps);
    ps_start_utt(ps);
    for_each_piece(samples, [&](std::span<const int16_t> piece) {
      ps_process_raw(ps, piece.data(), piece.size(), FALSE, FALSE);
      take();
    });
    ps_end_utt(ps);
    take();
  }
  ps_free(ps);
  if (frames == 0) throw std::runtime_error("no speech heard in the recordings");
  std::string out;
  for (double v : total) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.2f", out.empty() ? "" : ",", v / frames);
    out += buf;
  }
  return out;
}

std::shared_ptr<SpeechEngine> make_pocketsphinx_engine(PocketSphinxPaths paths,
                                                       DecoderLimits limits, int preload,
                                                       DecoderTuning tuning) {
  silence_library_log();
  auto pool = std::make_shared<Pool>();
  pool->paths = std::move(paths);
  limits.max_in_use = std::max(1, limits.max_in_use);
  limits.keep_idle = std::clamp(limits.keep_idle, 0, limits.max_in_use);
  pool->limits = limits;
  pool->tuning = std::move(tuning);
  for (int i = 0; i < std::min(preload, limits.keep_idle); ++i) pool->idle.push_back(pool->load());
  return std::make_shared<PocketSphinxEngine>(std::move(pool));
}

}  // namespace norvane::stt
