// The speech evaluation: the plain engine and the engine biased with each clip's prep, side by
// side on the same clips, one table per set (see bench/README.md and make_eval_corpus.py).
// Usage: stt_eval [--jobs N] [--per-clip] [--preps FILE]
//                 [--option NAME=VALUE]... LIST...
//        stt_eval --sample-preps   (the server's sample preps as import JSON)
// --option settings are for tuning and are taken with dev lists only.
#include <cstring>
#include <filesystem>
#include <iostream>

#include "eval_harness.h"
#include "pocketsphinx_engine.h"

using namespace norvane::stt;
using namespace norvane::stt::bench;

namespace {

int usage() {
  std::cerr << "usage: stt_eval [--jobs N] [--per-clip] [--preps FILE]\n"
               "                [--option NAME=VALUE]... LIST...\n"
               "       stt_eval --sample-preps\n";
  return 2;
}

// The biased contender: the interviewer's stream opened as the service opens it. Until the
// engine takes a stream's prep, the prep's names go in the query as keyterms.
Contender biased_contender(const std::vector<std::pair<std::string, std::string>>& options) {
  (void)options;
  auto engine = make_pocketsphinx_engine();
  return {"biased", [engine](const norvane::server::Prep& prep, const std::string& side) {
            return StreamSetup{listen_options(prep, side, true), engine->open()};
          }};
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 1;
  bool per_clip = false;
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
    } else if (a == "--per-clip") {
      per_clip = true;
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
    if (!options.empty() && !tuning_allowed(sets)) {
      std::cerr << "stt_eval: settings are tuned on the dev set only; the other sets are kept "
                   "apart for the evaluation\n";
      return 2;
    }
    if (preps_file.empty())
      preps_file = (std::filesystem::path(lists.front()).parent_path() / "preps.json").string();
    const auto preps = read_preps(preps_file);
    auto plain = make_pocketsphinx_engine();
    const std::vector<Contender> contenders = {
        {"plain",
         [plain](const norvane::server::Prep& prep, const std::string& side) {
           return StreamSetup{listen_options(prep, side, false), plain->open()};
         }},
        biased_contender(options)};
    for (const auto& s : sets) {
      std::cout << report(s, contenders, evaluate(s, preps, contenders, jobs), per_clip) << "\n"
                << std::flush;
    }
  } catch (const std::exception& e) {
    std::cerr << "stt_eval: " << e.what() << "\n";
    return 1;
  }
}
