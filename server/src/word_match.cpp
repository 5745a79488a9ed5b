/*
 * Word matching for the copilot: said_words splits speech into words with a lowercase key, stem
 * strips common English endings, and a Lexicon parsed from JSON maps stems to concept names,
 * weights terms, drops stopwords and spots question cues. Lexicon::heard turns said words into
 * HeardWord entries, joining two-word spellings a concept knows, and best_match then picks the
 * entry not yet used that is most like a wanted term, scored by likeness. said_of gives back the
 * spoken spelling of a chosen entry.
 */
#include "word_match.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "preps.h"
#include "server_data.h"

namespace norvane::server {
namespace {

// Upper case counts as a word byte so the spoken spelling is kept; bytes from 0x80 up keep UTF-8
// letters whole.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

bool is_vowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "shipp" from "shipped" back to "ship"; "fall" and "pass" keep theirs.
void undouble(std::string& s) {
  std::size_t n = s.size();
  // Called only after stem cuts "ing" or "ed"; a stem under three bytes is left alone.
  if (n >= 3 && s[n - 1] == s[n - 2] && !is_vowel(s[n - 1]) && s[n - 1] != 'l' && s[n - 1] != 's' &&
      s[n - 1] != 'z')
    s.pop_back();
}

// Levenshtein distance kept in one row: `diag` holds the previous row's value at j - 1 before it
// is overwritten. "design" to "desing" is 2, since swapping two letters costs two edits.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The consonant sounds of a word (Soundex's classes, not cut to four): recognisers swap vowels
// and near-homophones far more often than consonant classes.
std::string sound_key(std::string_view w) {
  static constexpr std::array<char, 26> kClass = {0,   '1', '2', '3', 0,   '1', '2', 0,   0,
                                                  '2', '2', '4', '5', '5', 0,   '1', '2', '6',
                                                  '2', '3', 0,   '1', 0,   '2', 0,   '2'};
  std::string out;
  char last = 0;
  for (char c : w) {
    // Bytes outside a to z, digits included, are copied as they are and reset `last`, so the same
    // class after them is written again.
    if (c < 'a' || c > 'z') {
      out += c;
      last = 0;
      continue;
    }
    char k = kClass[static_cast<std::size_t>(c - 'a')];
    if (k && k != last) out += k;
    // h and w leave `last` unchanged, so letters of one class around them merge into one digit;
    // any other letter of class 0 resets it.
    if (c != 'h' && c != 'w') last = k;
  }
  return out;
}

// A missing key gives an empty list; a present key must be an array of strings or InvalidInput is
// thrown.
std::vector<std::string> string_list(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_array()) throw InvalidInput(std::string("copilot words: ") + key + " must be a list");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string())
      throw InvalidInput(std::string("copilot words: ") + key + " must hold only words");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// The key lowers ASCII letters only; non-ASCII bytes stay as they are, so such words match only
// byte for byte.
std::vector<SaidWord> said_words(std::string_view text) {
  std::vector<SaidWord> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && is_word_byte(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      SaidWord w{std::string(text.substr(i, j - i)), {}};
      w.key = w.said;
      for (char& c : w.key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out.push_back(std::move(w));
    }
    i = j;
  }
  return out;
}

std::string stem(std::string_view key) {
  std::string s(key);
  // Words of three bytes or fewer come back unchanged.
  if (s.size() <= 3) return s;
  // The plural step runs first, then the past or -ing step on its result: "studies" becomes
  // "study", "tested" becomes "test", and "stopped" loses "ed" to "stopp", which undouble turns
  // into "stop".
  if (ends_with(s, "ies") && s.size() > 4) {
    s.replace(s.size() - 3, 3, "y");
  } else if (ends_with(s, "sses") || ends_with(s, "xes") || ends_with(s, "ches") ||
             ends_with(s, "shes")) {
    s.resize(s.size() - 2);
  } else if (ends_with(s, "s") && !ends_with(s, "ss") && !ends_with(s, "us") &&
             !ends_with(s, "is")) {
    s.pop_back();
  }
  if (ends_with(s, "ied") && s.size() > 4) {
    s.replace(s.size() - 3, 3, "y");
  } else if (ends_with(s, "ing") && s.size() >= 6) {
    s.resize(s.size() - 3);
    undouble(s);
  } else if (ends_with(s, "ed") && s.size() >= 5) {
    s.resize(s.size() - 2);
    undouble(s);
  }
  // "change", "changed" and "changing" all end as "chang".
  if (s.size() > 3 && s.back() == 'e') s.pop_back();
  return s;
}

double likeness(std::string_view heard, std::string_view meant) {
  // Scores come in fixed steps: 1 for equal, 0.9 for a shared start of four or more bytes with at
  // most two more on each side, 0.75 for a near spelling, 0.7 for the same sound key, else 0.
  // Words under five bytes only get 1, 0.9 or 0.
  if (heard == meant) return 1;
  const std::size_t shorter = std::min(heard.size(), meant.size());
  std::size_t prefix = 0;
  while (prefix < shorter && heard[prefix] == meant[prefix]) ++prefix;
  // The same word with another ending: "design" and "designer", "manag" and "manager".
  if (prefix >= 4 && heard.size() - prefix <= 2 && meant.size() - prefix <= 2) return 0.9;
  if (shorter >= 5) {
    const std::size_t d = edit_distance(heard, meant);
    // One edit is allowed from five bytes, two from eight.
    if (d <= 1 || (d <= 2 && shorter >= 8)) return 0.75;
    if (sound_key(heard) == sound_key(meant)) return 0.7;
  }
  return 0;
}

// Each shape error throws InvalidInput naming the key, so no partly built lexicon is returned.
Lexicon Lexicon::parse(std::string_view json_text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    throw InvalidInput(std::string("copilot words: not JSON: ") + e.what());
  }
  if (!j.is_object()) throw InvalidInput("copilot words: must be an object");
  Lexicon lex;
  for (auto& w : string_list(j, "stopwords")) lex.stopwords_.insert(w);
  for (auto& cue : string_list(j, "question_cues")) {
    std::vector<std::string> run;
    // Cues are kept as sequences of lowercase keys and matched word by word in sounds_asked.
    for (auto& w : said_words(cue)) run.push_back(w.key);
    if (run.empty()) throw InvalidInput("copilot words: an empty question cue");
    lex.cues_.push_back(std::move(run));
  }
  auto concepts = j.find("concepts");
  if (concepts != j.end()) {
    if (!concepts->is_object())
      throw InvalidInput("copilot words: concepts must map a name to its words");
    for (const auto& [name, words] : concepts->items()) {
      if (!words.is_array())
        throw InvalidInput("copilot words: concepts." + name + " must be a list");
      // The name is a word of its concept too; a word in two concepts would make the order of
      // the file decide.
      auto add = [&](const std::string& word) {
        // Concept words are keyed by their stem, so "deploy" and "deploys" share one entry; the
        // same word twice under one concept is allowed.
        auto [it, fresh] = lex.concept_of_.emplace(stem(word), name);
        if (!fresh && it->second != name)
          throw InvalidInput("copilot words: " + word + " is in both " + it->second + " and " +
                             name);
      };
      add(name);
      for (const auto& w : words) {
        if (!w.is_string())
          throw InvalidInput("copilot words: concepts." + name + " must hold only words");
        add(w.get<std::string>());
      }
    }
  }
  auto weights = j.find("weights");
  if (weights != j.end()) {
    if (!weights->is_object())
      throw InvalidInput("copilot words: weights must map a weight to words");
    for (const auto& [w, words] : weights->items()) {
      double value = 0;
      try {
        // The weight is the object key read as a number, since JSON object keys are text.
        value = std::stod(w);
      } catch (const std::exception&) {
        throw InvalidInput("copilot words: weight " + w + " is not a number");
      }
      if (!words.is_array()) throw InvalidInput("copilot words: weights." + w + " must be a list");
      for (const auto& word : words) {
        if (!word.is_string())
          throw InvalidInput("copilot words: weights." + w + " must hold words");
        // Weights are read after concepts, so term() already maps each word to its concept and a
        // weight on any of its words applies to the whole concept; a later weight for the same
        // term replaces an earlier one.
        lex.weights_[lex.term(word.get<std::string>())] = value;
      }
    }
  }
  return lex;
}

const Lexicon& Lexicon::builtin() {
  // Parsed on first use from the bundled data; a bad file throws from the call that first needs
  // it.
  static const Lexicon lex = parse(server_data("copilot_words.json"));
  return lex;
}

std::string Lexicon::term(std::string_view key) const {
  std::string s = stem(key);
  auto it = concept_of_.find(s);
  // A stem in no concept stands for itself.
  return it == concept_of_.end() ? s : it->second;
}

double Lexicon::weight(std::string_view term) const {
  auto it = weights_.find(std::string(term));
  // Terms without a weight count 1.0.
  return it == weights_.end() ? 1.0 : it->second;
}

bool Lexicon::sounds_asked(std::string_view text, const std::vector<SaidWord>& words) const {
  // Any '?' in the raw text counts; otherwise a cue must appear as consecutive keys, and the loop
  // bound skips cues longer than the text.
  if (text.find('?') != std::string_view::npos) return true;
  for (const auto& cue : cues_) {
    for (std::size_t i = 0; i + cue.size() <= words.size(); ++i) {
      std::size_t k = 0;
      while (k < cue.size() && words[i + k].key == cue[k]) ++k;
      if (k == cue.size()) return true;
    }
  }
  return false;
}

std::vector<HeardWord> Lexicon::heard(const std::vector<SaidWord>& words, bool pairs) const {
  std::vector<HeardWord> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Two words the table knows as one ("on call", "dash boards") are that one word.
    if (i + 1 < words.size()) {
      const auto joined = words[i].key + words[i + 1].key;
      // The joined pair is taken only when its stem is in a concept; both words are then consumed,
      // even a stopword.
      if (concept_of_.contains(stem(joined))) {
        out.push_back({i, 2, term(joined), stem(joined)});
        ++i;
        continue;
      }
    }
    if (!is_stopword(words[i].key)) out.push_back({i, 1, term(words[i].key), stem(words[i].key)});
  }
  // With `pairs`, every adjacent pair is added as well, whether a concept knows it or not, so
  // these may overlap entries added above.
  if (pairs) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      auto joined = words[i].key + words[i + 1].key;
      out.push_back({i, 2, term(joined), stem(joined)});
    }
  }
  return out;
}

WordMatch best_match(const std::vector<HeardWord>& heard, const std::vector<bool>& used,
                     std::string_view term, std::string_view stem_of_term) {
  // Likeness 0 at index heard.size() means no match; only a strictly higher score replaces it, so
  // the first of equal candidates wins.
  WordMatch best{0, heard.size()};
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const auto& h = heard[i];
    // An empty `used` turns the check off; otherwise an entry is skipped when its first or last
    // word is taken, which covers every word of a one- or two-word entry.
    if (!used.empty() && (used[h.first] || used[h.first + h.count - 1])) continue;
    double l = h.term == term ? 1.0 : 0.0;
    // Fuzzy likeness is tried only for single words; a joined pair must name the term exactly.
    if (l == 0 && h.count == 1) l = likeness(h.stem, stem_of_term);
    if (l > best.likeness) best = {l, i};
  }
  return best;
}

std::string said_of(const std::vector<SaidWord>& words, const HeardWord& h) {
  // Joins the spoken spellings of the entry's words with single spaces.
  std::string out = words[h.first].said;
  for (std::size_t k = 1; k < h.count; ++k) out += " " + words[h.first + k].said;
  return out;
}

}  // namespace norvane::server
