#include "coverage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace norvane::server {
namespace {

// A note fits when its words carry this share of the question, ahead of the next note by the
// margin; the say text's words count less than the topic's.
constexpr double kNoteScore = 0.5, kNoteMargin = 0.15, kSayFactor = 0.6;

// Content terms of a text, each once, with its stem.
std::vector<std::pair<std::string, std::string>> distinct_terms(const Lexicon& lex,
                                                                std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (auto& h : lex.heard(said_words(text), false)) {
    if (seen.insert(h.term).second) out.emplace_back(h.term, h.stem);
  }
  return out;
}

// Said words of the matched heard words, in the order of the text, each once.
std::vector<std::string> explain(const std::vector<SaidWord>& words,
                                 const std::vector<HeardWord>& heard, std::set<std::size_t> hits) {
  std::vector<std::pair<std::size_t, std::string>> said;
  for (auto i : hits) said.emplace_back(heard[i].first, said_of(words, heard[i]));
  std::sort(said.begin(), said.end());
  std::vector<std::string> out;
  for (auto& [at, s] : said) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

}  // namespace

CoverageMatcher::CoverageMatcher(const std::vector<ProbeSection>& plan, const Lexicon& lexicon,
                                 double min_score)
    : lexicon_(&lexicon), min_score_(min_score) {
  std::map<std::string, int> df;
  for (std::size_t s = 0; s < plan.size(); ++s) {
    for (std::size_t q = 0; q < plan[s].questions.size(); ++q) {
      Question question{{static_cast<std::int64_t>(s), static_cast<std::int64_t>(q)}, {}, 0};
      for (auto& [term, st] : distinct_terms(lexicon, plan[s].questions[q].question)) {
        question.terms.push_back({term, st, 0});
        ++df[term];
      }
      questions_.push_back(std::move(question));
    }
  }
  // Rarity within the plan: a word every question has tells none of them apart.
  const double n = static_cast<double>(questions_.size());
  for (auto& q : questions_) {
    for (auto& t : q.terms) {
      t.weight = std::log(1 + n / df[t.term]) * lexicon.weight(t.term);
      q.total += t.weight;
    }
  }
}

std::vector<CoverageHit> CoverageMatcher::asked(std::string_view turn_text) const {
  const auto words = said_words(turn_text);
  // A remark that happens to use some of the plan's words ("I run product for our patient apps")
  // asks nothing; without a question's form a turn must carry more of the question.
  const double min_score =
      lexicon_->sounds_asked(turn_text, words) ? min_score_ : std::max(min_score_, kUnaskedScore);
  const auto heard = lexicon_->heard(words, true);
  std::vector<bool> used(words.size(), false);
  std::vector<CoverageHit> hits;
  std::vector<bool> taken(questions_.size(), false);
  // Greedy: the best question takes its words, and a second question must be asked by others.
  for (;;) {
    double best_score = 0;
    std::size_t best = questions_.size();
    std::set<std::size_t> best_words;
    for (std::size_t k = 0; k < questions_.size(); ++k) {
      const auto& q = questions_[k];
      if (taken[k] || q.total <= 0) continue;
      double carried = 0;
      std::set<std::size_t> matched;
      std::size_t terms_hit = 0;
      for (auto& t : q.terms) {
        auto m = best_match(heard, used, t.term, t.stem);
        if (m.likeness <= 0) continue;
        carried += t.weight * m.likeness;
        matched.insert(m.index);
        ++terms_hit;
      }
      const double score = carried / q.total;
      if (terms_hit < std::min<std::size_t>(2, q.terms.size())) continue;
      if (score > best_score) {
        best_score = score;
        best = k;
        best_words = std::move(matched);
      }
    }
    if (best == questions_.size() || best_score < min_score) break;
    taken[best] = true;
    for (auto i : best_words) {
      for (std::size_t w = 0; w < heard[i].count; ++w) used[heard[i].first + w] = true;
    }
    hits.push_back(
        {questions_[best].key, std::min(best_score, 1.0), explain(words, heard, best_words)});
  }
  return hits;
}

std::optional<NoteHit> best_note(const std::vector<AnswerNote>& notes, std::string_view question,
                                 const Lexicon& lexicon) {
  if (notes.empty()) return std::nullopt;
  struct NoteTerms {
    std::vector<std::pair<std::string, std::string>> topic, say;
  };
  std::vector<NoteTerms> terms;
  std::map<std::string, int> df;
  for (const auto& n : notes) {
    NoteTerms t{distinct_terms(lexicon, n.topic), distinct_terms(lexicon, n.say)};
    std::set<std::string> in_note;
    for (auto& [term, st] : t.topic) in_note.insert(term);
    for (auto& [term, st] : t.say) in_note.insert(term);
    for (auto& term : in_note) ++df[term];
    terms.push_back(std::move(t));
  }
  const auto words = said_words(question);
  const auto heard = lexicon.heard(words, false);
  // Each asked word once, weighted by how few notes have it; a word no note has weighs as one
  // that a single note has, so that it tells against every note without drowning the rest.
  std::vector<HeardWord> asked;
  std::vector<double> weight;
  std::set<std::string> seen;
  const double m = static_cast<double>(notes.size());
  double total = 0;
  for (auto& h : heard) {
    if (!seen.insert(h.term).second) continue;
    auto it = df.find(h.term);
    const double w =
        std::log(1 + (m + 1) / ((it == df.end() ? 1 : it->second) + 1)) * lexicon.weight(h.term);
    asked.push_back(h);
    weight.push_back(w);
    total += w;
  }
  if (total <= 0) return std::nullopt;

  auto fit = [&](const std::pair<std::string, std::string>& note_term, const HeardWord& h) {
    return h.term == note_term.first ? 1.0 : likeness(h.stem, note_term.second);
  };
  std::vector<NoteHit> scored;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    double carried = 0;
    bool telling = false;  // a word every interview says is no ground for a note on its own
    std::set<std::size_t> matched;
    for (std::size_t a = 0; a < asked.size(); ++a) {
      double best = 0;
      for (auto& t : terms[i].topic) best = std::max(best, fit(t, asked[a]));
      for (auto& t : terms[i].say) best = std::max(best, kSayFactor * fit(t, asked[a]));
      if (best <= 0) continue;
      carried += weight[a] * best;
      matched.insert(a);
      telling = telling || lexicon.weight(asked[a].term) >= 1;
    }
    scored.push_back({i, telling ? carried / total : 0, explain(words, asked, matched)});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const NoteHit& a, const NoteHit& b) { return a.score > b.score; });
  if (scored[0].score < kNoteScore) return std::nullopt;
  if (scored.size() > 1 && scored[0].score - scored[1].score < kNoteMargin) return std::nullopt;
  return scored[0];
}

}  // namespace norvane::server
