#pragma once
// Which planned questions an interviewer's turn asks, and which answer note fits a question the
// candidate asks: word matching over the prep's own text, explained by the words that matched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preps.h"
#include "word_match.h"

namespace norvane::server {

struct QuestionKey {
  std::int64_t section_idx = 0, question_idx = 0;  // position in the prep's probe plan
  friend bool operator==(const QuestionKey&, const QuestionKey&) = default;
};

struct CoverageHit {
  QuestionKey key;
  double score = 0;                  // 0..1, how much of the question the turn carried
  std::vector<std::string> matched;  // the turn's words that matched, as said
};

// A turn asks a question when it carries this share of the question's weighted words.
inline constexpr double kAskedScore = 0.42;
// The share a turn without a question mark or question cue must carry.
inline constexpr double kUnaskedScore = 0.6;

class CoverageMatcher {
 public:
  // `lexicon` must outlive the matcher; `min_score` other than kAskedScore is for the
  // evaluation's threshold sweep.
  explicit CoverageMatcher(const std::vector<ProbeSection>& plan,
                           const Lexicon& lexicon = Lexicon::builtin(),
                           double min_score = kAskedScore);
  // The planned questions the interviewer's turn asks, best first; empty when none.
  std::vector<CoverageHit> asked(std::string_view turn_text) const;

 private:
  struct Term {
    std::string term, stem;
    double weight = 0;
  };
  struct Question {
    QuestionKey key;
    std::vector<Term> terms;
    double total = 0;
  };
  const Lexicon* lexicon_;
  double min_score_;
  std::vector<Question> questions_;
};

struct NoteHit {
  std::size_t index = 0;  // into the notes
  double score = 0;
  std::vector<std::string> matched;
};

// The note that best answers a question the candidate put to the interviewer; nothing when none
// fits, or when two fit about as well (a wrong note is worse than none).
std::optional<NoteHit> best_note(const std::vector<AnswerNote>& notes, std::string_view question,
                                 const Lexicon& lexicon = Lexicon::builtin());

}  // namespace norvane::server
