#pragma once
// Words as the copilot's matchers compare them: each word kept as said beside its compared
// form, a light stem, a table of words that mean the same in an interview (server/data/
// copilot_words.json), and how alike two words sound when the recogniser may have misheard one.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norvane::server {

struct SaidWord {
  std::string said;  // as in the text, for explanations
  std::string key;   // lower case
};

// Words of a text: runs of letters and digits (bytes of non-ASCII letters kept), so
// "what's" gives "what" and "s" as normalize_text does.
std::vector<SaidWord> said_words(std::string_view text);

// A light suffix stripper: "dashboards", "breaking", "changed" and "change" come to the same
// stem; no attempt at full morphology.
std::string stem(std::string_view key);

// How likely a heard stem is the meant one: 1 when equal, less for the same word with another
// ending, one or two misheard letters, or the same consonant sounds; 0 when unlike.
double likeness(std::string_view heard, std::string_view meant);

// One content word of a text, or two adjacent words joined ("data base" for "database").
struct HeardWord {
  std::size_t first = 0, count = 1;  // its said words
  std::string term;                  // the stem, or its concept's name
  std::string stem;
};

class Lexicon {
 public:
  // Throws InvalidInput (preps.h) naming the fault.
  static Lexicon parse(std::string_view json_text);
  // server/data/copilot_words.json, parsed once.
  static const Lexicon& builtin();

  bool is_stopword(std::string_view key) const { return stopwords_.contains(std::string(key)); }
  // The stem of a word, or the name of its concept when the table lists it.
  std::string term(std::string_view key) const;
  // Words common to every interview count less than the ones that tell questions apart.
  double weight(std::string_view term) const;

  // Whether a text reads as asking something: a question mark, or one of the table's question
  // cues ("how", "tell", "can you"), which transcripts keep when they lose the punctuation.
  bool sounds_asked(std::string_view text, const std::vector<SaidWord>& words) const;

  // Content words of a text, two words the table knows as one joined; with `pairs`, also every
  // two adjacent words joined.
  std::vector<HeardWord> heard(const std::vector<SaidWord>& words, bool pairs) const;

 private:
  std::unordered_set<std::string> stopwords_;
  std::vector<std::vector<std::string>> cues_;               // each a run of words
  std::unordered_map<std::string, std::string> concept_of_;  // stem to concept name
  std::unordered_map<std::string, double> weights_;          // term to weight, when not 1
};

// A meant word's best likeness among the heard ones (joined pairs count only when exact), and
// the heard word's index; index heard.size() when none is alike.
struct WordMatch {
  double likeness = 0;
  std::size_t index = 0;
};
WordMatch best_match(const std::vector<HeardWord>& heard, const std::vector<bool>& used,
                     std::string_view term, std::string_view stem);

// The said words of a heard word, joined by a space.
std::string said_of(const std::vector<SaidWord>& words, const HeardWord& h);

}  // namespace norvane::server
