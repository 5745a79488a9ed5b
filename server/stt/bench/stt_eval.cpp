// The speech evaluation: the plain engine and the engine biased with each clip's prep, side by
// side on the same clips, one table per set (see bench/README.md and make_eval_corpus.py).
// Usage: stt_eval [--jobs N] [--per-clip] [--keyterms] [--preps FILE] [--gain DB] [--biased-only]
//                 [--calls] [--option NAME=VALUE]... LIST...
//        stt_eval --sample-preps   (the server's sample preps as import JSON)
//        stt_eval --measure-cmn LIST...   (the mean cepstrum of dev lists' speech, for cmninit)
// --option NAME=VALUE sets a decoder setting of the biased engine (beam, wbeam, lw, wip,
// pl_window, maxhmmpf, topn, fwdflat, biased_fwdflat, bestpath, bias_weight, cmninit,
// cmn_prior_frames, or a library flag such as -silprob); it is for tuning and taken with dev lists
// only.
// --keyterms also puts the prep's names in the biased streams' query as keyterms.
// --gain DB plays every clip louder or quieter (clipped at full scale): the engine's start
// settings must hold at the levels real microphones give, not only at the corpus's.
// --biased-only leaves the plain engine out (tuning runs).
// --calls streams the clips of one speaker, voice and kind of speech as one call each.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "eval_harness.h"
#include "pocketsphinx_engine.h"
#include "prep_phrases.h"

using namespace norvane::stt;
using namespace norvane::stt::bench;

namespace {

int usage() {
  std::cerr << "usage: stt_eval [--jobs N] [--per-clip] [--keyterms] [--preps FILE] [--gain DB]\n"
               "                [--biased-only] [--calls]\n"
               "                [--option NAME=VALUE]... LIST...\n"
               "       stt_eval --sample-preps\n"
               "       stt_eval --measure-cmn LIST...\n";
  return 2;
}

// Decoder settings under tuning, by name.
void set_tuning(DecoderTuning& t, const std::string& name, const std::string& value) {
  const std::map<std::string, std::string DecoderTuning::*> text = {
      {"beam", &DecoderTuning::beam},
      {"wbeam", &DecoderTuning::wbeam},
      {"lw", &DecoderTuning::lw},
      {"wip", &DecoderTuning::wip},
      {"pl_window", &DecoderTuning::pl_window},
      {"maxhmmpf", &DecoderTuning::maxhmmpf},
      {"fwdflat", &DecoderTuning::fwdflat},
      {"biased_fwdflat", &DecoderTuning::biased_fwdflat},
      {"topn", &DecoderTuning::topn},
      {"bestpath", &DecoderTuning::bestpath},
      {"cmninit", &DecoderTuning::cmninit}};
  if (name == "bias_weight") {
    t.bias_weight = std::stof(value);
  } else if (name == "cmn_prior_frames") {
    t.cmn_prior_frames = std::stoi(value);
  } else if (auto it = text.find(name); it != text.end()) {
    t.*(it->second) = value;
  } else if (name.starts_with("-")) {
    t.library.emplace_back(name, value);
  } else {
    throw std::runtime_error("no decoder setting " + name);
  }
}

// The engine as it was before biasing: PocketSphinx's default beams and weights with the
// service's pruning, every stream from the model's own cepstral mean.
DecoderTuning plain_tuning() {
  DecoderTuning t;
  t.beam = "1e-48";
  t.wbeam = "7e-29";
  t.lw = "6.5";
  t.wip = "0.65";
  t.pl_window = "5";
  t.maxhmmpf = "3000";
  t.fwdflat = "no";
  t.biased_fwdflat = "no";
  t.topn = "4";
  t.bestpath = "no";
  t.cmninit.clear();
  t.cmn_prior_frames = 0;
  return t;
}

// The biased contender: each stream opened as the service opens it, with the phrases of the
// prep for the stream's side and the boosts of its query.
Contender biased_contender(const std::vector<std::pair<std::string, std::string>>& options,
                           bool keyterms) {
  DecoderTuning tuning;
  for (const auto& [name, value] : options) set_tuning(tuning, name, value);
  auto engine = make_pocketsphinx_engine({}, {}, 0, tuning);
  return {"biased", [engine, keyterms](const norvane::server::Prep& prep, const std::string& side) {
            auto listen = listen_options(prep, side, keyterms);
            auto bias = norvane::server::prep_phrases(prep, listen.side);
            bias.insert(bias.end(), listen.boosts.begin(), listen.boosts.end());
            return StreamSetup{listen, engine->open(bias)};
          }};
}

void apply_gain(std::vector<uint8_t>& pcm, double db) {
  const double g = std::pow(10.0, db / 20);
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, &pcm[i], 2);
    v = static_cast<int16_t>(std::clamp(std::lround(v * g), -32768L, 32767L));
    std::memcpy(&pcm[i], &v, 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 1;
  bool per_clip = false;
  bool keyterms = false;
  bool measure_cmn = false;
  bool biased_only = false;
  bool calls = false;
  double gain_db = 0;
  std::string preps_file;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> lists;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--sample-preps") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& p : norvane::server::sample_preps()) {
        nlohmann::json j = {
            {"candidate_name", p.candidate_name},
            {"prep_status", p.prep_status},
            {"opener_segments", norvane::server::opener_segments_json(p.opener_segments)},
            {"probe_plan", norvane::server::probe_plan_json(p.probe_plan)}};
        if (p.role_family) j["role_family"] = *p.role_family;
        if (p.company_name) j["company_name"] = *p.company_name;
        if (p.stage) j["stage"] = *p.stage;
        out.push_back(j);
      }
      std::cout << nlohmann::json{{"preps", out}}.dump(1) << "\n";
      return 0;
    } else if (a == "--jobs" && has_value) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--measure-cmn") {
      measure_cmn = true;
    } else if (a == "--calls") {
      calls = true;
    } else if (a == "--biased-only") {
      biased_only = true;
    } else if (a == "--gain" && has_value) {
      gain_db = std::atof(argv[++i]);
    } else if (a == "--per-clip") {
      per_clip = true;
    } else if (a == "--keyterms") {
      keyterms = true;
    } else if (a == "--preps" && has_value) {
      preps_file = argv[++i];
    } else if (a == "--option" && has_value) {
      const std::string kv = argv[++i];
      const auto eq = kv.find('=');
      if (eq == std::string::npos) return usage();
      options.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      lists.push_back(a);
    }
  }
  if (lists.empty()) return usage();
  try {
    std::vector<EvalList> sets;
    for (const auto& l : lists) sets.push_back(read_eval_list(l));
    if (calls) {
      for (auto& s : sets) s = as_calls(s);
    }
    if (gain_db != 0) {
      for (auto& s : sets) {
        for (auto& c : s.clips) apply_gain(c.pcm, gain_db);
      }
    }
    if ((measure_cmn || !options.empty()) && !tuning_allowed(sets)) {
      std::cerr << "stt_eval: settings are tuned on the dev set only; the other sets are kept "
                   "apart for the evaluation\n";
      return 2;
    }
    if (measure_cmn) {
      std::vector<std::span<const int16_t>> recordings;
      for (const auto& s : sets) {
        for (const auto& c : s.clips) {
          recordings.emplace_back(reinterpret_cast<const int16_t*>(c.pcm.data()), c.pcm.size() / 2);
        }
      }
      std::cout << measure_cepstral_mean(recordings) << "\n";
      return 0;
    }
    if (preps_file.empty())
      preps_file = (std::filesystem::path(lists.front()).parent_path() / "preps.json").string();
    const auto preps = read_preps(preps_file);
    auto plain = make_pocketsphinx_engine({}, {}, 0, plain_tuning());
    std::vector<Contender> contenders;
    if (!biased_only) {
      contenders.push_back(
          {"plain", [plain](const norvane::server::Prep& prep, const std::string& side) {
             return StreamSetup{listen_options(prep, side, false), plain->open()};
           }});
    }
    contenders.push_back(biased_contender(options, keyterms));
    for (const auto& s : sets) {
      std::cout << report(s, contenders, evaluate(s, preps, contenders, jobs), per_clip) << "\n"
                << std::flush;
    }
  } catch (const std::exception& e) {
    std::cerr << "stt_eval: " << e.what() << "\n";
    return 1;
  }
}
