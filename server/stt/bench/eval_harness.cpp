/*
 * Reads a list of interview clips with their recordings, can merge clips into call-length streams,
 * decodes every clip with every contender on several threads, and prints the comparison table. The
 * usual flow is read_eval_list (then as_calls if wanted), read_preps, evaluate, then report, which
 * calls errors_of. evaluate throws unless every clip's prep is in the map. Results are laid out as
 * results[contender][clip] in list order, and errors_of and report rely on that order. report
 * treats the first contender as the baseline and checks only the last one against the goals.
 */
#include "eval_harness.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace norvane::stt::bench {
namespace {

// Goals for the last contender: word error rates as fractions (12 % on prep questions, 20 % on
// free speech), CPU per second of audio, and the median first-interim delay in seconds.
constexpr double kPrepGoal = 0.12, kFreeGoal = 0.20, kRtfGoal = 0.3, kInterimGoal = 0.6;

// Always gives at least one field, and adjacent or trailing tabs give empty ones: "a\t\tb" gives
// {"a", "", "b"} and "a\t" gives {"a", ""}.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
    out.push_back(line.substr(from, tab - from));
  out.push_back(line.substr(from));
  return out;
}

// Keeps letters, digits and "-_.~", and writes every other byte as %XX in upper-case hex, so a
// space becomes "%20" and a multi-byte UTF-8 letter becomes one escape per byte. The cast to
// unsigned char keeps isalnum defined for bytes above 127.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
  return out;
}

// snprintf cuts the result at 511 characters.
std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// A rate of 0.1234 prints as " 12.3 %".
std::string percent(const WordErrors& e) {
  return format("%5.1f %%", 100 * e.rate());
}

// Empty selection fields match every clip. Any clip noise other than "clean" counts as noisy, and
// any noise_kind other than "noisy" selects the clean clips.
bool matches(const Clip& c, const Selection& s) {
  const bool noisy = c.noise != "clean";
  return (s.category.empty() || c.category == s.category) &&
         (s.source.empty() || c.source == s.source) && (s.voice.empty() || c.voice == s.voice) &&
         (s.noise_kind.empty() || (s.noise_kind == "noisy") == noisy) &&
         (s.side.empty() || c.side == s.side);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// One figure of every clip that has it (negative: none).
std::vector<double> measured(const std::vector<ClipResult>& results,
                             double StreamOutcome::*figure) {
  std::vector<double> v;
  for (const auto& c : results) {
    if (c.outcome.*figure >= 0) v.push_back(c.outcome.*figure);
  }
  return v;
}

}  // namespace

// The first line must start with "#" and contain "set=". Every later line that is not blank and
// not a "#" comment must hold exactly 8 tab-separated fields. Each recording is read from the
// list's own folder, while the clip keeps its path as written.
EvalList read_eval_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  EvalList list;
  std::string line;
  std::getline(in, line);
  // The set name is everything after the first "set=", so "# list set=dev" gives "dev", and any
  // words after it would become part of the name.
  if (const auto at = line.find("set="); line.starts_with("#") && at != std::string::npos)
    list.set = line.substr(at + 4);
  if (list.set.empty()) throw std::runtime_error(path + " does not name its set on line 1");
  const auto dir = std::filesystem::path(path).parent_path();
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    auto f = split_tabs(line);
    if (f.size() != 8) throw std::runtime_error(path + ": a line without 8 fields: " + line);
    // The fields go in order: path, category, source, voice, noise, prep, side, reference. pcm is
    // filled next.
    Clip c{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], {}};
    c.pcm = read_pcm((dir / c.path).string());
    // read_pcm gives an empty vector when the file cannot be opened, so an empty or missing
    // recording is refused here.
    if (c.pcm.empty()) throw std::runtime_error("cannot read the recording " + c.path);
    list.clips.push_back(std::move(c));
  }
  return list;
}

// Clips sharing all six labels become one call, placed where the first of them stood. For clips A,
// B, A2 where A and A2 share labels, the output is [A+A2, B]: paths joined with " + ", references
// with a space, and audio appended in list order.
EvalList as_calls(const EvalList& list) {
  EvalList out{list.set, {}};
  std::map<std::vector<std::string>, std::size_t> call_of;
  for (const auto& c : list.clips) {
    const std::vector<std::string> key = {c.category, c.source, c.voice, c.noise, c.prep, c.side};
    auto [it, added] = call_of.emplace(key, out.clips.size());
    if (added) {
      out.clips.push_back(c);
      continue;
    }
    Clip& call = out.clips[it->second];
    call.path += " + " + c.path;
    call.reference += " " + c.reference;
    call.pcm.insert(call.pcm.end(), c.pcm.begin(), c.pcm.end());
  }
  return out;
}

// all_of is true for an empty vector, so no lists at all also allows tuning.
bool tuning_allowed(const std::vector<EvalList>& lists) {
  return std::all_of(lists.begin(), lists.end(), [](const EvalList& l) { return l.set == "dev"; });
}

// Preps are keyed by candidate name. When two share a name, the later one replaces the earlier.
std::map<std::string, server::Prep> read_preps(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, server::Prep> out;
  for (auto& p : server::preps_from_import(nlohmann::json::parse(in)))
    out[p.candidate_name] = std::move(p);
  return out;
}

// The interviewer's stream gets 900 ms endpointing and 1100 ms utterance end, and the candidate's
// gets 1600 and 1800. With keyterms the candidate name is always added, and the company name only
// when the prep has one.
std::string listen_target(const server::Prep& prep, const std::string& side, bool keyterms) {
  const bool interviewer = side == "interviewer";
  std::string t =
      "/v1/listen?model=nova-2-meeting&encoding=linear16&sample_rate=16000&channels=1"
      "&interim_results=true&punctuate=true&smart_format=true&filler_words=false&language=en";
  t += interviewer ? "&endpointing=900&utterance_end_ms=1100"
                   : "&endpointing=1600&utterance_end_ms=1800";
  t += "&vad_events=true&tag=" + percent_encode(side);
  if (keyterms) {
    t += "&keyterm=" + percent_encode(prep.candidate_name);
    if (prep.company_name) t += "&keyterm=" + percent_encode(*prep.company_name);
  }
  return t;
}

// Passes the target through the service's own query parser, so the bench uses exactly the options
// the service would take from that query.
ListenOptions listen_options(const server::Prep& prep, const std::string& side, bool keyterms) {
  auto request = parse_listen_target(listen_target(prep, side, keyterms));
  if (!request.options) throw std::runtime_error("query refused: " + request.refusal.err_msg);
  return *request.options;
}

// Every clip's prep is checked before any decoding starts. The result slots are made up front, so
// each worker writes only its own [i][k] cells and needs no lock.
SetResults evaluate(const EvalList& list, const std::map<std::string, server::Prep>& preps,
                    const std::vector<Contender>& contenders, int jobs) {
  for (const auto& c : list.clips) {
    if (!preps.contains(c.prep)) throw std::runtime_error("no prep for " + c.prep);
  }
  SetResults results(contenders.size(), std::vector<ClipResult>(list.clips.size()));
  std::atomic<std::size_t> next{0};
  // A jobs value below 1 still runs one worker, on the calling thread.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(std::max(1, jobs)));
  auto worker = [&](std::size_t job) {
    try {
      // next++ is an atomic fetch-and-add, so each clip index goes to exactly one worker. That
      // worker runs every contender on the clip, each with a fresh recognizer.
      for (std::size_t k; (k = next++) < list.clips.size();) {
        const auto& clip = list.clips[k];
        for (std::size_t i = 0; i < contenders.size(); ++i) {
          auto setup = contenders[i].open(preps.at(clip.prep), clip.side);
          if (!setup.recognizer) throw std::runtime_error("no decoder free for " + clip.path);
          auto& r = results[i][k];
          r.outcome = run_stream(setup.options, std::move(setup.recognizer), clip.pcm);
          r.errors = word_errors(clip.reference, r.outcome.text);
        }
      }
    } catch (...) {
      failures[job] = std::current_exception();
      // Pushing next to the end makes the other workers stop after the clip they are on.
      next = list.clips.size();
    }
  };
  std::vector<std::thread> others;
  // Starts at 1 because the calling thread runs job 0 itself.
  for (std::size_t j = 1; j < failures.size(); ++j) others.emplace_back(worker, j);
  worker(0);
  for (auto& t : others) t.join();
  // After all threads have joined, the failure of the lowest job index is rethrown. Any later
  // failures are dropped.
  for (const auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return results;
}

// results must run parallel to list.clips, so that index k names the same clip in both.
WordErrors errors_of(const EvalList& list, const std::vector<ClipResult>& results,
                     const Selection& s) {
  WordErrors sum;
  for (std::size_t k = 0; k < list.clips.size(); ++k) {
    if (matches(list.clips[k], s)) sum += results[k].errors;
  }
  return sum;
}

std::string report(const EvalList& list, const std::vector<Contender>& contenders,
                   const SetResults& results, bool per_clip) {
  std::ostringstream out;
  double audio = 0;
  // Two bytes per sample, so the total is the audio length in seconds.
  for (const auto& c : list.clips) audio += static_cast<double>(c.pcm.size()) / (2.0 * kSampleRate);
  out << format("%s set: %zu clips, %.1f min of audio\n", list.set.c_str(), list.clips.size(),
                audio / 60);
  if (per_clip) {
    for (std::size_t k = 0; k < list.clips.size(); ++k) {
      const auto& c = list.clips[k];
      out << "  " << c.path << "\n    reference: " << c.reference << "\n";
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        const auto& r = results[i][k];
        out << format("    %-8s %s  interim %5.2f s  ", contenders[i].name.c_str(),
                      percent(r.errors).c_str(), r.outcome.first_interim_delay)
            << r.outcome.text << "\n";
      }
    }
  }
  out << format("%-44s %6s", "word error rate", "words");
  for (const auto& c : contenders) out << format(" %10s", c.name.c_str());
  out << "\n";

  struct Row {
    std::string label;
    Selection sel;
    bool judged = true;  // a voice alone has too few words to hold the biased engine to
  };
  // A row whose label starts with spaces belongs to the last row above it without spaces. The
  // "all" row uses an empty Selection, which matches every clip.
  std::vector<Row> rows = {
      {"prep questions", {.category = "prep"}},
      {"  tts, clean", {.category = "prep", .source = "tts", .noise_kind = "clean"}},
      {"  tts, noisy", {.category = "prep", .source = "tts", .noise_kind = "noisy"}},
      {"free speech", {.category = "free"}},
      {"  tts, clean", {.category = "free", .source = "tts", .noise_kind = "clean"}},
      {"  tts, noisy", {.category = "free", .source = "tts", .noise_kind = "noisy"}},
      {"  human, clean", {.category = "free", .source = "human", .noise_kind = "clean"}},
      {"  human, noisy", {.category = "free", .source = "human", .noise_kind = "noisy"}},
      {"  tts, interviewer's remarks",
       {.category = "free", .source = "tts", .side = "interviewer"}},
      {"  tts, candidate's answers", {.category = "free", .source = "tts", .side = "candidate"}},
      {"all", Selection{}}};
  // Voices are listed in order of first appearance and added as unjudged rows.
  std::vector<std::string> voices;
  for (const auto& c : list.clips) {
    if (std::find(voices.begin(), voices.end(), c.voice) == voices.end()) voices.push_back(c.voice);
  }
  for (const auto& v : voices) rows.push_back({"  voice " + v, {.voice = v}, false});

  // Rows where the last contender is behind the first, named with the row they belong to.
  std::vector<std::string> worse, worse_voices;
  std::string parent;
  for (const auto& row : rows) {
    const auto first = errors_of(list, results.front(), row.sel);
    // parent is updated before the skip, so an indented row still gets the right parent when its
    // parent row has no words.
    if (!row.label.starts_with(" ")) parent = row.label;
    // A row with no reference words gets no line and no verdict. The words column shows the first
    // contender's count.
    if (first.reference_words == 0) continue;
    out << format("%-44s %6zu", row.label.c_str(), first.reference_words);
    for (const auto& r : results)
      out << format(" %10s", percent(errors_of(list, r, row.sel)).c_str());
    out << "\n";
    // Only a strictly higher rate for the last contender than the first counts as worse. A judged
    // sub-row is named like "free speech: tts, noisy", and a top-level row by its own name.
    if (errors_of(list, results.back(), row.sel).rate() <= first.rate()) continue;
    const auto name = row.label.substr(row.label.find_first_not_of(' '));
    if (!row.judged)
      worse_voices.push_back(row.sel.voice);
    else
      worse.push_back(name == parent ? name : parent + ": " + name);
  }

  // The real-time factor is all clips' thread CPU seconds divided by the total audio seconds, so
  // 30 s of CPU for 120 s of audio gives 0.250.
  std::vector<double> rtf, interim_median;
  out << format("%-51s", "real-time factor per stream, one core (CPU/audio)");
  for (const auto& r : results) {
    double cpu = 0;
    for (const auto& c : r) cpu += c.outcome.cpu_s;
    rtf.push_back(cpu / audio);
    out << format(" %10.3f", rtf.back());
  }
  out << "\n" << format("%-51s", "first interim after the first word, median/worst");
  for (const auto& r : results) {
    const auto delays = measured(r, &StreamOutcome::first_interim_delay);
    // Clips with no measured delay are left out, and when none has one the median is -1.
    interim_median.push_back(quantile(delays, 0.5));
    out << format(" %4.2f/%4.2fs", interim_median.back(), quantile(delays, 1.0));
  }
  out << "\n" << format("%-51s", "a final's own decoding time, median/worst (CPU)");
  for (const auto& r : results) {
    const auto t = measured(r, &StreamOutcome::final_cpu_s);
    out << format(" %4.2f/%4.2fs", quantile(t, 0.5), quantile(t, 1.0));
  }
  out << "\n";

  // Only the last contender is checked against the goals. A median of -1 (nothing measured) fails
  // the interim goal.
  const auto& judged = results.back();
  const auto prep = errors_of(list, judged, {.category = "prep"});
  const auto free = errors_of(list, judged, {.category = "free"});
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  out << "goals (" << contenders.back().name << "):\n"
      << format("  prep questions WER <= 12 %%: %s\n", verdict(prep.rate() <= kPrepGoal))
      << format("  free speech WER <= 20 %%: %s\n", verdict(free.rate() <= kFreeGoal))
      << format("  real-time factor <= 0.3: %s\n", verdict(rtf.back() <= kRtfGoal))
      << format("  first interim median <= 0.6 s: %s\n",
                verdict(interim_median.back() >= 0 && interim_median.back() <= kInterimGoal));
  // The baseline comparison appears only when there are at least two contenders.
  if (contenders.size() > 1) {
    auto joined = [](const std::vector<std::string>& v) {
      std::string t;
      for (const auto& x : v) t += (t.empty() ? "" : ", ") + x;
      return t;
    };
    const auto& base = contenders.front().name;
    out << format("  no worse than %s on any kind of speech: %s", base.c_str(),
                  verdict(worse.empty()))
        << (worse.empty() ? "" : " (worse: " + joined(worse) + ")") << "\n";
    if (!worse_voices.empty()) {
      out << "  voices worse than " << base
          << " (not judged, few words each): " << joined(worse_voices) << "\n";
    }
  }
  return out.str();
}

}  // namespace norvane::stt::bench
