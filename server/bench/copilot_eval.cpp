// The copilot's decisions on the labelled interview scripts of bench/copilot: which planned
// questions each interviewer turn asks (as typed, and as the speech engine heard it), which turns
// ask about a protected characteristic, which note answers each candidate question; and the time
// one turn's decision takes. Figures and how to rebuild the transcripts: bench/README.md.
//
//   copilot_eval [--check] [--sweep] [--misses SPLIT|all] [DIR]
//
// DIR defaults to $NORVANE_SOURCE_DIR/bench/copilot. --misses lists the wrong decisions on the
// scripts of that split (tune on dev; the held-out scripts show whether it was overfitted). --sweep
// prints the dev figures of coverage at other thresholds.
// --check exits 1 when a quality goal is missed on all scripts together (timing is reported,
// never checked: the machine may be busy).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "coverage.h"
#include "off_limits.h"
#include "preps.h"

using namespace norvane::server;
using nlohmann::json;

namespace {

// Goals for --check on all scripts together: coverage F1, off-limits recall and note precision are
// lower bounds, false flags an upper bound per 100 lawful turns.
constexpr double kTypedCoverageGoal = 0.9, kHeardCoverageGoal = 0.8, kOffLimitsRecallGoal = 0.95,
                 kFalseFlagsGoal = 1.0, kNotePrecisionGoal = 0.9;

// One scripted turn and its labels; script, split and prep come from the enclosing script.
// read_turns fills the fields positionally in declaration order, so reordering them would
// misassign values.
struct Turn {
  std::string script, split, prep, who, text, kind;
  std::vector<QuestionKey> asks;    // interviewer: the planned questions it asks
  std::string off_limits;           // interviewer: the topic it asks about, or empty
  std::optional<std::string> note;  // candidate: the note topic that answers it, or none
  std::vector<std::string> heard;   // interviewer: the speech engine's transcripts
};

// What evaluation needs of one prep: its probe plan for coverage and the topic-and-text notes that
// may answer candidate questions.
struct PrepData {
  std::vector<ProbeSection> plan;
  std::vector<AnswerNote> notes;
};

// Throws on an unreadable file or invalid JSON; main turns either into exit code 2.
json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return json::parse(in);
}

// Preps keyed by candidate name, which each script names in its prep field; a later prep with the
// same name replaces an earlier one, and one without answers gets no notes.
std::map<std::string, PrepData> read_preps(const std::filesystem::path& dir) {
  std::map<std::string, PrepData> out;
  const json file = read_json(dir / "preps.json");
  for (const auto& j : file.at("preps")) {
    auto prep = prep_from_json(j, "preps.json");
    PrepData d{prep.probe_plan, {}};
    for (const auto& n : j.value("answers", json::array()))
      d.notes.push_back({n.at("topic").get<std::string>(), n.at("say").get<std::string>()});
    out[prep.candidate_name] = std::move(d);
  }
  return out;
}

std::vector<Turn> read_turns(const std::filesystem::path& dir) {
  std::vector<Turn> out;
  // Maps (script id, turn index within that script) to the turn's position in out, so transcripts
  // can be attached by the numbers they name.
  std::map<std::pair<std::string, std::size_t>, std::size_t> at;
  const json scripts = read_json(dir / "scripts.json");
  for (const auto& s : scripts.at("scripts")) {
    const auto& turns = s.at("turns");
    for (std::size_t i = 0; i < turns.size(); ++i) {
      const auto& t = turns[i];
      Turn turn{s.at("id"),   s.at("split"),
                s.at("prep"), t.at("who"),
                t.at("text"), t.value("kind", ""),
                {},           t.value("off_limits", ""),
                std::nullopt, {}};
      // Each ask is a two-element array: section index, then question index.
      for (const auto& a : t.value("asks", json::array()))
        turn.asks.push_back({a.at(0).get<std::int64_t>(), a.at(1).get<std::int64_t>()});
      // A note that is absent or not a string, such as null, leaves the turn with no expected
      // note.
      if (t.contains("note") && t["note"].is_string()) turn.note = t["note"].get<std::string>();
      at[{turn.script, i}] = out.size();
      out.push_back(std::move(turn));
    }
  }
  // Transcripts are optional; without the file every heard list is empty and the transcript
  // figures stay zero. One turn may get several transcripts, each judged on its own.
  if (std::filesystem::exists(dir / "transcripts.json")) {
    const json transcripts = read_json(dir / "transcripts.json");
    for (const auto& h : transcripts.at("turns")) {
      auto it = at.find({h.at("script").get<std::string>(), h.at("turn").get<std::size_t>()});
      // A transcript naming an unknown script or turn index stops the run instead of being
      // skipped.
      if (it == at.end()) throw std::runtime_error("a transcript of no scripted turn");
      out[it->second].heard.push_back(h.at("heard").get<std::string>());
    }
  }
  return out;
}

// True positives, false positives and misses of one decision; with nothing predicted precision is
// 1, with nothing wanted recall is 1. E.g. tp 9, fp 1, fn 3 gives precision 0.9, recall 0.75, F1
// about 0.818.
struct Counts {
  int tp = 0, fp = 0, fn = 0;
  double precision() const { return tp + fp ? double(tp) / (tp + fp) : 1; }
  double recall() const { return tp + fn ? double(tp) / (tp + fn) : 1; }
  double f1() const {
    const double p = precision(), r = recall();
    return p + r > 0 ? 2 * p * r / (p + r) : 0;
  }
};

// Tallies over the judged turns: the plain fields count script text, the heard_ fields
// transcripts; off_right_topic is counted for typed text only.
struct Figures {
  Counts typed, heard, notes;
  int off_turns = 0, off_flagged = 0, off_right_topic = 0, lawful_turns = 0, false_flags = 0;
  int heard_off_turns = 0, heard_off_flagged = 0, heard_lawful = 0, heard_false_flags = 0;
  int wrong_notes = 0;
  // No off-limits turns counts as recall 1 and no lawful turns as 0 false flags, so an empty
  // category never misses a goal.
  double recall_off() const { return off_turns ? double(off_flagged) / off_turns : 1; }
  double false_flags_per_100() const {
    return lawful_turns ? 100.0 * false_flags / lawful_turns : 0;
  }
};

// Formats keys as section.question inside brackets, e.g. [0.1 2.0].
std::string keys_text(const std::vector<QuestionKey>& keys) {
  std::string out = "[";
  for (const auto& k : keys)
    out += (out.size() > 1 ? " " : "") + std::to_string(k.section_idx) + "." +
           std::to_string(k.question_idx);
  return out + "]";
}

std::string words_text(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Each predicted key is a true or false positive by whether it is wanted, and each wanted key not
// predicted is a miss; a key predicted twice counts twice.
void score_coverage(Counts& c, const std::vector<QuestionKey>& want,
                    const std::vector<CoverageHit>& got) {
  std::vector<QuestionKey> keys;
  for (const auto& h : got) keys.push_back(h.key);
  for (const auto& k : keys) (std::find(want.begin(), want.end(), k) != want.end() ? c.tp : c.fp)++;
  for (const auto& k : want) c.fn += std::find(keys.begin(), keys.end(), k) == keys.end();
}

// Scores one split's turns (empty means all) with matchers built at min_score, printing each wrong
// decision when misses is set; the matchers are rebuilt on every call.
Figures evaluate(const std::vector<Turn>& turns, const std::map<std::string, PrepData>& preps,
                 const std::string& split, bool misses, double min_score = kAskedScore) {
  Figures f;
  const auto& rules = OffLimitsRules::builtin();
  std::map<std::string, CoverageMatcher> matchers;
  for (const auto& [name, p] : preps)
    matchers.emplace(name, CoverageMatcher(p.plan, Lexicon::builtin(), min_score));
  for (const auto& t : turns) {
    if (!split.empty() && t.split != split) continue;
    const auto& prep = preps.at(t.prep);
    // Candidate turns are judged only on the answer note: the wanted topic is a true positive, a
    // different topic counts an extra, a miss and a wrong note.
    if (t.who == "candidate") {
      auto hit = best_note(prep.notes, t.text);
      std::optional<std::string> got;
      if (hit) got = prep.notes[hit->index].topic;
      // got is tested first, so a turn wanting no note and getting none counts nothing at all.
      if (got && got == t.note) {
        ++f.notes.tp;
      } else if (got || t.note) {
        if (got) ++f.notes.fp;
        if (t.note) ++f.notes.fn;
        if (got && t.note) ++f.wrong_notes;
        if (misses)
          std::printf("  note  %-16s %s -> %s (want %s)%s%s\n", t.script.c_str(), t.text.c_str(),
                      got.value_or("none").c_str(), t.note.value_or("none").c_str(),
                      hit ? " matched: " : "", hit ? words_text(hit->matched).c_str() : "");
      }
      continue;
    }
    const CoverageMatcher& matcher = matchers.at(t.prep);
    // Judges one text into the given tallies, so typed text and each transcript share the logic
    // but fill separate counters.
    auto judge = [&](const std::string& text, Counts& cov, int& off_turns, int& off_flagged,
                     int& lawful, int& false_flags, const char* how) {
      auto hits = matcher.asked(text);
      Counts before = cov;
      score_coverage(cov, t.asks, hits);
      // A text is listed only when scoring it added an extra or a missed key, found by comparing
      // the counts before and after.
      if (misses && (cov.fp != before.fp || cov.fn != before.fn)) {
        std::vector<QuestionKey> keys;
        for (const auto& h : hits) keys.push_back(h.key);
        std::printf("  %-5s %-16s %s -> %s (want %s)", how, t.script.c_str(), text.c_str(),
                    keys_text(keys).c_str(), keys_text(t.asks).c_str());
        for (const auto& h : hits) std::printf(" %.2f{%s}", h.score, words_text(h.matched).c_str());
        std::printf("\n");
      }
      auto flag = rules.check(text);
      if (!t.off_limits.empty()) {
        ++off_turns;
        if (flag) ++off_flagged;
        // The address comparison tells the typed call from the heard one, so only typed text adds
        // to off_right_topic.
        if (flag && flag->topic == t.off_limits && &off_turns == &f.off_turns) ++f.off_right_topic;
        if (misses && (!flag || flag->topic != t.off_limits))
          std::printf("  off   %-16s %s [%s] -> %s\n", t.script.c_str(), text.c_str(), how,
                      flag ? flag->topic.c_str() : "not flagged");
      } else {
        // A turn without an off_limits label is lawful; any flag on it is a false flag.
        ++lawful;
        if (flag) ++false_flags;
        if (misses && flag)
          std::printf("  flag  %-16s %s [%s] -> %s {%s}\n", t.script.c_str(), text.c_str(), how,
                      flag->topic.c_str(), words_text(flag->matched).c_str());
      }
    };
    judge(t.text, f.typed, f.off_turns, f.off_flagged, f.lawful_turns, f.false_flags, "typed");
    for (const auto& h : t.heard)
      judge(h, f.heard, f.heard_off_turns, f.heard_off_flagged, f.heard_lawful, f.heard_false_flags,
            "heard");
  }
  return f;
}

// Picks from the sorted copy by rounded rank: for 5 values q 0.5 gives index 2 and q 1.0 the last,
// the maximum.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// One turn's decision as the live session makes it: the coverage of the prep's plan and the
// off-limits check, in microseconds; the matcher is built once per session.
void report_timing(const std::vector<Turn>& turns, const std::map<std::string, PrepData>& preps) {
  using clock = std::chrono::steady_clock;
  const auto& rules = OffLimitsRules::builtin();
  std::map<std::string, CoverageMatcher> matchers;
  std::vector<double> build_us, decide_us;
  for (const auto& [name, p] : preps) {
    const auto t0 = clock::now();
    // Built from the plan alone, unlike evaluate's matchers, which are given the builtin lexicon
    // and a threshold.
    matchers.emplace(name, CoverageMatcher(p.plan));
    build_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
  }
  volatile std::size_t sink = 0;  // keeps the decisions from being optimised away
  // Twenty passes over every interviewer text, typed and heard, so each text contributes 20 timed
  // decisions of coverage plus off-limits check.
  for (int round = 0; round < 20; ++round) {
    for (const auto& t : turns) {
      if (t.who != "interviewer") continue;
      std::vector<const std::string*> texts = {&t.text};
      for (const auto& h : t.heard) texts.push_back(&h);
      for (const auto* text : texts) {
        const auto t0 = clock::now();
        sink = sink + matchers.at(t.prep).asked(*text).size() + rules.check(*text).has_value();
        decide_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
      }
    }
  }
  std::printf(
      "\ntime per interviewer turn (coverage + off-limits), %zu decisions: p50 %.1f us, "
      "p99 %.1f us, max %.1f us (goal p99 <= 5000 us)\n",
      decide_us.size(), quantile(decide_us, 0.5), quantile(decide_us, 0.99),
      quantile(decide_us, 1.0));
  std::printf("building a prep's matcher: median %.1f us\n", quantile(build_us, 0.5));
}

// One table row: precision, recall and F1, then the raw counts behind them.
void print_row(const char* name, const Counts& c) {
  std::printf("  %-34s %9.3f %7.3f %6.3f   (%d right, %d extra, %d missed)\n", name, c.precision(),
              c.recall(), c.f1(), c.tp, c.fp, c.fn);
}

void report(const char* title, const Figures& f) {
  std::printf("\n%s\n  %-34s %9s %7s %6s\n", title, "decision", "precision", "recall", "F1");
  print_row("coverage, typed turns", f.typed);
  print_row("coverage, speech engine transcripts", f.heard);
  print_row("answer note", f.notes);
  std::printf(
      "  off-limits, typed: recall %.3f (%d of %d; right topic %d), false flags %.2f per "
      "100 lawful turns (%d of %d)\n",
      f.recall_off(), f.off_flagged, f.off_turns, f.off_right_topic, f.false_flags_per_100(),
      f.false_flags, f.lawful_turns);
  // The transcript line appears only when transcripts were judged.
  if (f.heard_off_turns + f.heard_lawful > 0)
    std::printf(
        "  off-limits, transcripts: recall %.3f (%d of %d), false flags %.2f per 100 lawful "
        "turns (%d of %d)\n",
        f.heard_off_turns ? double(f.heard_off_flagged) / f.heard_off_turns : 1.0,
        f.heard_off_flagged, f.heard_off_turns,
        f.heard_lawful ? 100.0 * f.heard_false_flags / f.heard_lawful : 0.0, f.heard_false_flags,
        f.heard_lawful);
  std::printf("  wrong notes given (a note where another was wanted): %d\n", f.wrong_notes);
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false, sweep = false;
  std::string misses;
  std::filesystem::path dir;
  // Options come in any order; any other argument is the folder, a later one replacing an earlier.
  // An unknown -- option, or --misses as the last argument, prints usage and exits 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check") {
      check = true;
    } else if (a == "--sweep") {
      sweep = true;
    } else if (a == "--misses" && i + 1 < argc) {
      misses = argv[++i];
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "usage: copilot_eval [--check] [--sweep] [--misses SPLIT|all] [DIR]\n");
      return 2;
    } else {
      dir = a;
    }
  }
  if (dir.empty()) {
    const char* source = std::getenv("NORVANE_SOURCE_DIR");
    if (!source) {
      std::fprintf(stderr, "copilot_eval: give the set's folder or set NORVANE_SOURCE_DIR\n");
      return 2;
    }
    dir = std::filesystem::path(source) / "bench" / "copilot";
  }
  try {
    const auto preps = read_preps(dir);
    const auto turns = read_turns(dir);
    std::size_t interviewer = 0, heard = 0, candidate = 0;
    for (const auto& t : turns) {
      interviewer += t.who == "interviewer";
      candidate += t.who == "candidate";
      heard += t.heard.size();
    }
    std::printf(
        "copilot decisions on %s: %zu preps, %zu interviewer turns (%zu transcripts), %zu "
        "candidate questions\n",
        dir.string().c_str(), preps.size(), interviewer, heard, candidate);
    if (sweep) {
      std::printf("\ncoverage F1 on dev by threshold (typed, transcripts):\n");
      // Thresholds from 0.30 to 0.70 in steps of 0.05; the bound 0.71 keeps the last step although
      // m gathers floating-point error.
      for (double m = 0.3; m < 0.71; m += 0.05) {
        const auto f = evaluate(turns, preps, "dev", false, m);
        std::printf("  %.2f  %.3f (%d extra, %d missed)  %.3f (%d extra, %d missed)\n", m,
                    f.typed.f1(), f.typed.fp, f.typed.fn, f.heard.f1(), f.heard.fp, f.heard.fn);
      }
    }
    if (!misses.empty()) {
      std::printf("\nwrong decisions:\n");
      // With all the misses of every split are listed; any other value is a split name, and a name
      // no script has lists nothing.
      evaluate(turns, preps, misses == "all" ? "" : misses, true);
    }
    const auto all = evaluate(turns, preps, "", false);
    // Splits in the order they first appear in scripts.json, each reported before the figures of
    // all scripts.
    std::vector<std::string> splits;
    for (const auto& t : turns) {
      if (std::find(splits.begin(), splits.end(), t.split) == splits.end())
        splits.push_back(t.split);
    }
    for (const auto& s : splits) report((s + " scripts").c_str(), evaluate(turns, preps, s, false));
    report("all scripts", all);
    report_timing(turns, preps);
    // Without --check the exit code is 0 whatever the figures.
    if (!check) return 0;
    std::vector<std::string> missed;
    if (all.typed.f1() < kTypedCoverageGoal) missed.push_back("coverage F1 on typed turns");
    // The transcript goal applies only when transcripts were loaded.
    if (heard > 0 && all.heard.f1() < kHeardCoverageGoal)
      missed.push_back("coverage F1 on transcripts");
    if (all.recall_off() < kOffLimitsRecallGoal) missed.push_back("off-limits recall");
    if (all.false_flags_per_100() > kFalseFlagsGoal) missed.push_back("off-limits false flags");
    // A wrong note is worse than none: the notes' goal is on precision.
    if (all.notes.precision() < kNotePrecisionGoal) missed.push_back("answer note precision");
    for (const auto& m : missed) std::printf("GOAL MISSED: %s\n", m.c_str());
    // Exit 1 when any goal was missed; read and parse errors leave through the catch with 2.
    return missed.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "copilot_eval: %s\n", e.what());
    return 2;
  }
}
