/*
 * Builds a small trigram language model in ARPA text from weighted phrases, guesses phone strings
 * for words a dictionary lacks, and parses and clamps the boosts and phrase lists that feed the
 * model. bias_words is the shared tokenizer: bias_arpa counts its words, and parse_keyword uses it
 * to reject values that contain no word. bounded_phrases and boost_weight hold phrase lists and
 * boost values to fixed limits.
 */
#include "bias.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace norvane::stt {
namespace {

using Gram = std::vector<std::string>;

// A probability of zero or less is written as -99, the same floor the <s> unigram gets in
// bias_arpa.
std::string log10_text(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", p > 0 ? std::log10(p) : -99.0);
  return buf;
}

std::string joined(const Gram& g) {
  std::string out;
  for (const auto& w : g) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Counts of one order: history → (next word → count).
using Table = std::map<Gram, std::map<std::string, double>>;

// Weighted counts per order; bigram histories hold one word and trigram histories two.
struct Counts {
  std::map<std::string, double> unigram;
  Table bigram, trigram;
};

double total(const std::map<std::string, double>& next) {
  double n = 0;
  for (const auto& [w, c] : next) n += c;
  return n;
}

}  // namespace

// Only ASCII letters and digits start a word, lowercased; any other byte, non-ASCII included, ends
// it. An apostrophe joins only after a word has started and is trimmed at the end, so "'O'Neil's'"
// gives "o'neil's".
std::vector<std::string> bias_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == '\'') cur.pop_back();
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) {
      cur += static_cast<char>(std::tolower(c));
    } else if (c == '\'' && !cur.empty()) {
      cur += '\'';
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string bias_arpa(const std::vector<BiasPhrase>& phrases) {
  Counts n;
  for (const auto& p : phrases) {
    // Phrases with no positive weight or no words add nothing; if none remain, the model is the
    // empty string.
    if (p.weight <= 0) continue;
    auto words = bias_words(p.text);
    if (words.empty()) continue;
    Gram s{"<s>"};
    s.insert(s.end(), words.begin(), words.end());
    s.push_back("</s>");
    const double w = p.weight;
    // Starting at 1 keeps <s> a history only, never a predicted word, while </s> is counted. For
    // "hi there" with weight 2, each of hi, there and </s> gains 2; the bigrams are <s> hi, hi
    // there and there </s>; the trigrams are <s> hi there and hi there </s>.
    for (std::size_t i = 1; i < s.size(); ++i) {
      n.unigram[s[i]] += w;
      n.bigram[{s[i - 1]}][s[i]] += w;
      if (i >= 2) n.trigram[{s[i - 2], s[i - 1]}][s[i]] += w;
    }
  }
  if (n.unigram.empty()) return {};

  // Unigrams: add-one over the model's own words, so every word keeps some mass.
  const double tokens = total(n.unigram);
  const double vocab = static_cast<double>(n.unigram.size());
  // Adding 1 to every count keeps the unigrams summing to one over the model's words. With only
  // the phrase above, tokens = 6, vocab = 3, and p1("hi") = 3 / 9.
  auto p1 = [&](const std::string& w) {
    auto it = n.unigram.find(w);
    return ((it == n.unigram.end() ? 0 : it->second) + 1) / (tokens + vocab);
  };
  // Witten-Bell: a history seen c times with t different followers keeps t / (c + t) for the
  // words never seen after it, spread by the lower order.
  auto seen_p = [](const std::map<std::string, double>& next, const std::string& w) {
    // Each seen follower gets count / (c + t). For history "hi" with {there: 2}, c = 2 and t = 1,
    // so "there" gets 2/3 and 1/3 is left for back-off.
    const double c = total(next);
    const double t = static_cast<double>(next.size());
    auto it = next.find(w);
    return it == next.end() ? 0.0 : it->second / (c + t);
  };
  auto backoff = [](const std::map<std::string, double>& next, double lower_mass_seen) {
    const double c = total(next);
    const double t = static_cast<double>(next.size());
    // The reserved mass is divided by the lower-order mass not already taken by seen followers, so
    // backed-off words share exactly the reserved mass. The 1e-9 floor avoids division by zero
    // when the seen followers cover all of the lower order.
    return (t / (c + t)) / std::max(1e-9, 1 - lower_mass_seen);
  };
  std::map<std::string, double> bow1;  // by history word
  for (const auto& [h, next] : n.bigram) {
    double lower = 0;
    for (const auto& [w, c] : next) lower += p1(w);
    bow1[h[0]] = backoff(next, lower);
  }
  std::map<Gram, double> bow2;
  for (const auto& [h, next] : n.trigram) {
    double lower = 0;
    // at() finds every entry, because each trigram's last history word was also recorded as a
    // bigram history in the same counting step.
    for (const auto& [w, c] : next) lower += seen_p(n.bigram.at({h[1]}), w);
    bow2[h] = backoff(next, lower);
  }

  std::size_t n2 = 0, n3 = 0;
  for (const auto& [h, next] : n.bigram) n2 += next.size();
  for (const auto& [h, next] : n.trigram) n3 += next.size();
  // The unigram count includes <s>, which is written separately at -99 because it is never
  // predicted.
  std::string out = "\\data\\\nngram 1=" + std::to_string(n.unigram.size() + 1) +
                    "\nngram 2=" + std::to_string(n2) + "\nngram 3=" + std::to_string(n3) +
                    "\n\n\\1-grams:\n";
  auto bow_text = [&](const std::string& w) {
    auto it = bow1.find(w);
    return it == bow1.end() ? std::string() : " " + log10_text(it->second);
  };
  out += "-99.000000 <s>" + bow_text("<s>") + "\n";
  for (const auto& [w, c] : n.unigram) out += log10_text(p1(w)) + " " + w + bow_text(w) + "\n";
  out += "\n\\2-grams:\n";
  for (const auto& [h, next] : n.bigram) {
    for (const auto& [w, c] : next) {
      const Gram g{h[0], w};
      auto it = bow2.find(g);
      out += log10_text(seen_p(next, w)) + " " + joined(g) +
             (it == bow2.end() ? "" : " " + log10_text(it->second)) + "\n";
    }
  }
  out += "\n\\3-grams:\n";
  // Trigrams are the top order, so they carry no back-off weights.
  for (const auto& [h, next] : n.trigram) {
    for (const auto& [w, c] : next) {
      out += log10_text(seen_p(next, w)) + " " + joined(h) + " " + w + "\n";
    }
  }
  out += "\n\\end\\\n";
  return out;
}

namespace {

struct Rule {
  std::string_view letters;
  std::string_view phones;
};

// Longest spellings first; a rough English reading that suits most names well enough for the
// acoustic model to find them.
constexpr Rule kRules[] = {
    {"tch", "CH"},       {"sch", "SH"},  {"igh", "AY"},  {"ough", "OW"}, {"augh", "AO"},
    {"tion", "SH AH N"}, {"ch", "CH"},   {"sh", "SH"},   {"th", "TH"},   {"ph", "F"},
    {"ck", "K"},         {"ng", "NG"},   {"qu", "K W"},  {"gh", "G"},    {"kh", "K"},
    {"zh", "ZH"},        {"wh", "W"},    {"ee", "IY"},   {"ea", "IY"},   {"oo", "UW"},
    {"ou", "AW"},        {"ow", "OW"},   {"oi", "OY"},   {"oy", "OY"},   {"ai", "EY"},
    {"ay", "EY"},        {"ei", "EY"},   {"ey", "EY"},   {"au", "AO"},   {"aw", "AO"},
    {"ie", "IY"},        {"ue", "UW"},   {"ar", "AA R"}, {"er", "ER"},   {"ir", "ER"},
    {"ur", "ER"},        {"or", "AO R"}, {"x", "K S"},   {"b", "B"},     {"d", "D"},
    {"f", "F"},          {"h", "HH"},    {"j", "JH"},    {"k", "K"},     {"l", "L"},
    {"m", "M"},          {"n", "N"},     {"p", "P"},     {"q", "K"},     {"r", "R"},
    {"s", "S"},          {"t", "T"},     {"v", "V"},     {"w", "W"},     {"z", "Z"},
    {"g", "G"},          {"c", "K"},
};

bool is_vowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// Only a–z are kept, and the walk goes left to right: context cases first, then the first matching
// table spelling, then lone vowels. Other letters add nothing. For example, "otto" gives AA, T, a
// skipped repeated T, then OW at the end: "AA T OW".
std::string letter_rules(const std::string& word) {
  std::string w;
  for (char c : word) {
    if (c >= 'a' && c <= 'z') w += c;
  }
  std::vector<std::string_view> phones;
  auto add = [&](std::string_view p) {
    // A doubled consonant is one sound ("tt" in "otto").
    if (!phones.empty() && phones.back() == p && p.find(' ') == std::string_view::npos &&
        !is_vowel(static_cast<char>(std::tolower(p[0]))))
      return;
    phones.push_back(p);
  };
  for (std::size_t i = 0; i < w.size();) {
    const char c = w[i];
    const bool last = i + 1 == w.size();
    const char next = last ? '\0' : w[i + 1];
    // Vowels and the letters whose sound depends on their neighbours.
    if (c == 'e' && last && w.size() > 3 && !phones.empty()) {
      ++i;  // a silent final e ("anne")
      continue;
    }
    // "ch" and "ck" fall through to the table; otherwise c is soft before e, i or y.
    if (c == 'c' && next != 'h' && next != 'k') {
      add(next == 'e' || next == 'i' || next == 'y' ? "S" : "K");
      ++i;
      continue;
    }
    if (c == 'y') {
      add(i == 0 ? "Y" : (last ? "IY" : "IH"));
      ++i;
      continue;
    }
    bool matched = false;
    // The first match wins, so a spelling must be listed before any shorter spelling that begins
    // it.
    for (const auto& r : kRules) {
      if (w.compare(i, r.letters.size(), r.letters) == 0) {
        add(r.phones);
        i += r.letters.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    switch (c) {
      case 'a':
        add(last ? "AA" : "AE");
        break;
      case 'e':
        add(last ? "IY" : "EH");
        break;
      case 'i':
        add(last ? "IY" : "IH");
        break;
      case 'o':
        add(last ? "OW" : "AA");
        break;
      case 'u':
        add(last ? "UW" : "AH");
        break;
      default:
        break;
    }
    ++i;
  }
  std::string out;
  for (auto p : phones) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

std::string guess_pronunciation(const std::string& word, const PronunciationLookup& lookup) {
  if (word.size() >= 6) {
    // The longest dictionary word it starts with, and a dictionary word for the rest.
    for (std::size_t cut = word.size() - 3; cut >= 3; --cut) {
      auto head = lookup(word.substr(0, cut));
      if (!head) continue;
      if (auto tail = lookup(word.substr(cut))) return *head + " " + *tail;
    }
  }
  return letter_rules(word);
}

std::optional<Keyword> parse_keyword(std::string_view value) {
  if (value.empty() || value.size() > kMaxBoostLength) return std::nullopt;
  Keyword k;
  // Text after the last colon must parse in full as a finite number within ±kMaxBoost; "name:"
  // fails because the empty number does not parse. Without a colon, the boost keeps Keyword's
  // default.
  const auto colon = value.rfind(':');
  std::string_view word = value;
  if (colon != std::string_view::npos) {
    const std::string_view num = value.substr(colon + 1);
    double b = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), b);
    if (ec != std::errc() || end != num.data() + num.size() || !std::isfinite(b) ||
        std::abs(b) > kMaxBoost)
      return std::nullopt;
    k.boost = b;
    word = value.substr(0, colon);
  }
  if (bias_words(word).empty()) return std::nullopt;
  k.word = std::string(word);
  return k;
}

std::vector<BiasPhrase> bounded_phrases(std::vector<BiasPhrase> phrases) {
  std::vector<BiasPhrase> out;
  std::size_t bytes = 0;
  for (auto& p : phrases) {
    // Order is kept. Once adding a phrase would pass the byte budget, the loop stops, so later,
    // shorter phrases are dropped too.
    if (out.size() == kMaxBiasPhrases) break;
    if (p.text.size() > kMaxBiasPhraseBytes) {
      const auto space = p.text.rfind(' ', kMaxBiasPhraseBytes);
      // Long text is cut at the last space within the limit, or hard at the limit when there is no
      // such space or it is at position 0.
      p.text.resize(space == std::string::npos || space == 0 ? kMaxBiasPhraseBytes : space);
    }
    if (bytes + p.text.size() > kMaxBiasBytes) break;
    bytes += p.text.size();
    out.push_back(std::move(p));
  }
  return out;
}

int boost_weight(double boost) {
  // Rounding happens before the clamp, so 0.2 becomes 1, 3.5 becomes 4, and 25 becomes 10.
  return boost <= 0 ? 0 : std::clamp(static_cast<int>(std::lround(boost)), 1, 10);
}

}  // namespace norvane::stt
