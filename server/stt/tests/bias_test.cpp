// The small language model and the pronunciations made for a stream's phrases.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "bias.h"

namespace norvane::stt {
namespace {

// The expectations pin down the spelling rules: words are lowercased, an apostrophe inside a word
// stays ("o'brien's") but a trailing one goes ("2nd'" gives "2nd"), "C++" keeps only "c", and
// non-ASCII letters split a word, so "Ünïcode" yields "n" and "code".
TEST(BiasWords, DictionarySpelling) {
  EXPECT_EQ(bias_words("Hello, O'Brien's C++ team!  Ünïcode 2nd'"),
            (std::vector<std::string>{"hello", "o'brien's", "c", "team", "n", "code", "2nd"}));
  EXPECT_TRUE(bias_words(" ?! ").empty());
}

// An ARPA model read back, with the standard back-off rule.
struct Arpa {
  // Keyed by the n-gram's words. Lines without a back-off weight leave it at 0, which is a weight
  // of 1 once raised to a power of ten.
  std::map<std::vector<std::string>, std::pair<double, double>> grams;  // log10 p, log10 bow
  std::set<std::string> vocab;

  explicit Arpa(const std::string& text) {
    std::istringstream in(text);
    int order = 0;
    for (std::string line; std::getline(in, line);) {
      // A section header such as "\2-grams:" sets the order from its single digit; the lines that
      // follow are read as n-grams of that order.
      if (line.size() > 1 && line[0] == '\\' && std::isdigit(static_cast<unsigned char>(line[1]))) {
        order = line[1] - '0';
        continue;
      }
      // Skips the "\data\" counts before the first section, blank lines and "\end\".
      if (order == 0 || line.empty() || line[0] == '\\') continue;
      std::istringstream f(line);
      double p = 0, bow = 0;
      f >> p;
      std::vector<std::string> g(static_cast<std::size_t>(order));
      for (auto& w : g) f >> w;
      f >> bow;
      grams[g] = {p, bow};
      // "<s>" is only ever a history and never a predicted word, so it stays out of the
      // vocabulary; "</s>" goes in.
      if (order == 1 && g[0] != "<s>") vocab.insert(g[0]);
    }
  }
  // Back-off: an n-gram that is listed gives its own probability; otherwise the history's weight
  // times the probability without the oldest word. For example, an unlisted ("about", "a") would
  // give bow("about") * p("a"). The test only asks for words in the vocabulary, so the recursion
  // stops at a listed unigram.
  double prob(std::vector<std::string> g) const {
    if (auto it = grams.find(g); it != grams.end()) return std::pow(10, it->second.first);
    std::vector<std::string> hist(g.begin(), g.end() - 1);
    double bow = 1;
    if (auto it = grams.find(hist); it != grams.end()) bow = std::pow(10, it->second.second);
    g.erase(g.begin());
    return bow * prob(g);
  }
};

// If the back-off weights are right, each history's probabilities over the whole vocabulary add up
// to 1. A blank phrase and a weight-0 phrase add no words, so "ignored" must be missing.
TEST(BiasArpa, EveryHistorySharesOutAllItsProbability) {
  const auto text = bias_arpa({{"tell me about your time at zorvex", 1},
                               {"tell me about a project", 2},
                               {"what did you build at zorvex", 1},
                               {"Priya Okonkwo", 3},
                               {"  ", 5},
                               {"ignored", 0}});
  const Arpa lm(text);
  EXPECT_EQ(lm.vocab.count("ignored"), 0u);
  EXPECT_EQ(lm.vocab.count("</s>"), 1u);
  const std::vector<std::vector<std::string>> histories = {
      {"<s>"},        {"tell"},        {"zorvex"},       {"okonkwo"},       {"<s>", "tell"},
      {"tell", "me"}, {"me", "about"}, {"at", "zorvex"}, {"about", "your"}, {"priya", "okonkwo"}};
  for (const auto& h : histories) {
    double sum = 0;
    for (const auto& w : lm.vocab) {
      auto g = h;
      g.push_back(w);
      sum += lm.prob(g);
    }
    EXPECT_NEAR(sum, 1.0, 1e-4) << h.back();
  }
  // Seen continuations lead; the heavier phrase wins.
  EXPECT_GT(lm.prob({"about", "a"}), lm.prob({"about", "your"}));
  // In both phrases that start "tell me", the next word is "about", so it should take most of the
  // mass.
  EXPECT_GT(lm.prob({"tell", "me", "about"}), 0.5);
  // Phrases with no words at all give empty model text, not a model with no n-grams.
  EXPECT_TRUE(bias_arpa({{"", 1}, {"...", 2}}).empty());
}

// Words made of dictionary entries are joined ("data" + "flow"); other words fall back to letter
// rules. Digits give no phones, so "2nd" gives "N D" and "42" gives nothing.
TEST(GuessPronunciation, DictionaryPartsElseLetterRules) {
  const std::map<std::string, std::string> dict = {
      {"data", "D EY T AH"}, {"flow", "F L OW"}, {"dat", "D AE T"}};
  const PronunciationLookup lookup = [&](const std::string& w) -> std::optional<std::string> {
    auto it = dict.find(w);
    if (it == dict.end()) return std::nullopt;
    return it->second;
  };
  // Unstressed ARPAbet phones; every phone a guess yields must be one of them.
  const std::set<std::string> phones = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D",  "DH",
                                        "EH", "ER", "EY", "F",  "G",  "HH", "IH", "IY", "JH", "K",
                                        "L",  "M",  "N",  "NG", "OW", "OY", "P",  "R",  "S",  "SH",
                                        "T",  "TH", "UH", "UW", "V",  "W",  "Y",  "Z",  "ZH"};
  const struct {
    std::string word, want;
  } cases[] = {
      {"dataflow", "D EY T AH F L OW"},
      {"zorvanda", "Z AO R V AE N D AA"},
      {"okonkwo", "AA K AA N K W OW"},
      {"chiara", "CH IH AA R AA"},
      {"anne", "AE N"},
      {"mccoy", "M K OY"},
      {"2nd", "N D"},
      {"42", ""},
  };
  for (const auto& c : cases) {
    const auto got = guess_pronunciation(c.word, lookup);
    EXPECT_EQ(got, c.want) << c.word;
    std::istringstream in(got);
    for (std::string p; in >> p;) EXPECT_EQ(phones.count(p), 1u) << c.word << ": " << p;
  }
}

// The "too many bytes" case has 100 phrases of kMaxBiasBytes/50 bytes each, and only the first 50
// fit in the byte budget.
TEST(BoundedPhrases, KeepsTheFirstPhrasesWithinCountAndBytes) {
  const std::string word = "payments ";
  auto many = [](std::size_t n, std::size_t bytes) {
    return std::vector<BiasPhrase>(n, BiasPhrase{std::string(bytes, 'a'), 1});
  };
  struct Case {
    const char* name;
    std::vector<BiasPhrase> in;
    std::size_t kept;
  } cases[] = {
      {"within", many(10, 20), 10},
      {"too many", many(kMaxBiasPhrases + 5, 10), kMaxBiasPhrases},
      {"too many bytes", many(100, kMaxBiasBytes / 50), 50},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    const auto out = bounded_phrases(c.in);
    EXPECT_EQ(out.size(), c.kept) << c.name;
    std::size_t bytes = 0;
    for (const auto& p : out) bytes += p.text.size();
    EXPECT_LE(bytes, kMaxBiasBytes) << c.name;
  }
  // A phrase of a whole page is cut at a word; the order is kept.
  std::string page;
  while (page.size() < 10 * kMaxBiasPhraseBytes) page += word;
  const auto out = bounded_phrases({{"first", 2}, {page, 1}, {"last", 1}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "first");
  EXPECT_LE(out[1].text.size(), kMaxBiasPhraseBytes);
  EXPECT_EQ(out[1].text.back(), 's') << "cut between words";
  EXPECT_EQ(out[2].text, "last");
}

}  // namespace
}  // namespace norvane::stt
