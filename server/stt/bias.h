#pragma once
// Biasing a stream's recogniser towards what is likely to be said in it: a small trigram model of
// the phrases, interpolated with the general one, and pronunciations for words the dictionary
// lacks. Pure text work; the engine does the decoding side.

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::stt {

// A phrase likely to be said, counted `weight` times in the small model.
struct BiasPhrase {
  std::string text;
  int weight = 1;
  auto operator<=>(const BiasPhrase&) const = default;
};

// Lower-case words of a text as the dictionary spells them: ASCII letters, digits and inner
// apostrophes; everything else separates words.
std::vector<std::string> bias_words(std::string_view text);

// A trigram model of the phrases in ARPA text, Witten-Bell discounted with back-off, each phrase
// a sentence of its own. Empty when the phrases have no words.
std::string bias_arpa(const std::vector<BiasPhrase>& phrases);

// The dictionary's pronunciation of a word (CMU phones), or nothing when it has none.
using PronunciationLookup = std::function<std::optional<std::string>(const std::string&)>;

// A pronunciation for a word the dictionary lacks: two dictionary words it is made of
// ("dataflow"), else letter-to-sound rules good enough for names. Empty for a word without letters.
std::string guess_pronunciation(const std::string& word, const PronunciationLookup& lookup);

// Bounds of the boosting a client may ask for in a stream's query.
inline constexpr std::size_t kMaxBoostTerms = 50;   // keyterm and keywords values together
inline constexpr std::size_t kMaxBoostLength = 64;  // bytes of one value
inline constexpr double kMaxBoost = 10;             // |boost| of a keywords value
inline constexpr int kKeytermWeight = 3;            // how much a keyterm counts

// Bounds of the phrases one stream is biased with, a prep's and the query's together: building
// the small model and loading the decoder grow with them, and a 1 MiB prep must not cost a
// minute of the loader.
inline constexpr std::size_t kMaxBiasPhrases = 200;
inline constexpr std::size_t kMaxBiasBytes = 16 * 1024;  // of all phrases' text
inline constexpr std::size_t kMaxBiasPhraseBytes = 400;  // a longer one is cut at a word

// The phrases within the bounds, earlier ones first (they matter more).
std::vector<BiasPhrase> bounded_phrases(std::vector<BiasPhrase> phrases);

// One `keywords` value, "word:boost" or a bare word (boost 1). Nothing when it is malformed or
// out of bounds. A boost of zero or below asks to suppress the word: it adds no phrase.
struct Keyword {
  std::string word;
  double boost = 1;
};
std::optional<Keyword> parse_keyword(std::string_view value);

// How many times a boosted term counts in the small model.
int boost_weight(double boost);

}  // namespace norvane::stt
