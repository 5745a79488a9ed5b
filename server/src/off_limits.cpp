/*
 * Compiles the off-limits rules file into topics of phrasings and checks interviewer text against
 * them. parse validates the whole file and turns each pattern string into steps through compile;
 * builtin does this once for the built-in data. check splits the text with said_words and tries
 * every topic's phrasings in file order, returning the first hit none of whose unless patterns is
 * also found. Matching is a backtracking search over word keys, where a gap step may skip zero to
 * kMaxGap words.
 */
#include "off_limits.h"

#include <nlohmann/json.hpp>

#include "preps.h"
#include "server_data.h"
#include "word_match.h"

namespace norvane::server {
namespace {

using Step = OffLimitsRules::Step;
using Steps = std::vector<Step>;

// Only lower-case ASCII letters and digits pass; an empty word, such as a lone * among
// alternatives like "a|*", fails too.
bool is_plain_word(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// "how old are|were you", "year * born", "graduat*": words, alternatives, prefixes and gaps.
Steps compile(const std::string& pattern, const std::string& where) {
  Steps steps;
  std::size_t i = 0;
  // Tokens are split on single spaces, and the empty tokens a run of spaces leaves are skipped. A
  // lone * becomes a Step with no alternatives, which match_from treats as a gap.
  while (i < pattern.size()) {
    std::size_t j = pattern.find(' ', i);
    if (j == std::string::npos) j = pattern.size();
    const std::string token = pattern.substr(i, j - i);
    i = j + 1;
    if (token.empty()) continue;
    Step step;
    if (token != "*") {
      std::size_t from = 0;
      for (;;) {
        std::size_t bar = token.find('|', from);
        // With no further bar, npos as the length runs to the token's end: "are|were" gives "are",
        // then "were".
        std::string alt = token.substr(from, bar == std::string::npos ? bar : bar - from);
        OffLimitsRules::Alternative a{alt, false};
        if (a.word.ends_with('*')) {
          a.word.pop_back();
          a.prefix = true;
        }
        if (!is_plain_word(a.word))
          throw InvalidInput("off-limits rules: " + where + ": \"" + token +
                             "\" must be lower-case words, prefixes ending in * or a lone *");
        step.any.push_back(std::move(a));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
    }
    steps.push_back(std::move(step));
  }
  // Refuses a pattern that is all gaps, or that begins or ends with *, such as "* born".
  if (steps.empty() || steps.front().any.empty() || steps.back().any.empty())
    throw InvalidInput("off-limits rules: " + where + ": \"" + pattern +
                       "\" must start and end with a word");
  return steps;
}

// A prefix alternative takes any key that starts with it: "graduat" takes "graduated" and
// "graduation".
bool step_takes(const Step& step, const std::string& key) {
  for (const auto& a : step.any) {
    if (a.prefix ? key.starts_with(a.word) : key == a.word) return true;
  }
  return false;
}

// Matches `steps` from step `s` at word `at`; on success `hit` holds the words of the steps.
bool match_from(const Steps& steps, std::size_t s, const std::vector<SaidWord>& words,
                std::size_t at, std::vector<std::size_t>& hit) {
  // All steps matched. Tracing "year * born" over "year you were born": year is at 0, the gap
  // tries skip 0 ("you"), 1 ("were"), then 2 ("born"), which succeeds, so hit is {0, 3}.
  if (s == steps.size()) return true;
  if (steps[s].any.empty()) {
    // The bound at + skip <= words.size() lets a gap reach the end of the text, where the next
    // word step then fails on at >= size.
    for (std::size_t skip = 0; skip <= OffLimitsRules::kMaxGap && at + skip <= words.size();
         ++skip) {
      if (match_from(steps, s + 1, words, at + skip, hit)) return true;
    }
    return false;
  }
  if (at >= words.size() || !step_takes(steps[s], words[at].key)) return false;
  // Pushed before recursing and popped on failure, so hit holds only the words of the path that
  // succeeded; gaps add nothing to it.
  hit.push_back(at);
  if (match_from(steps, s + 1, words, at + 1, hit)) return true;
  hit.pop_back();
  return false;
}

// Tries each start word in turn and returns the leftmost match; hit is empty again after every
// failed start, because match_from pops whatever it pushed.
std::optional<std::vector<std::size_t>> find(const Steps& steps,
                                             const std::vector<SaidWord>& words) {
  std::vector<std::size_t> hit;
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (match_from(steps, 0, words, at, hit)) return hit;
  }
  return std::nullopt;
}

// A missing, non-text or empty value gives the same error.
std::string text_member(const nlohmann::json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty())
    throw InvalidInput("off-limits rules: " + where + " needs a text \"" + key + "\"");
  return it->get<std::string>();
}

const nlohmann::json& list_member(const nlohmann::json& j, const char* key,
                                  const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->empty())
    throw InvalidInput("off-limits rules: " + where + " needs a list \"" + key + "\"");
  return *it;
}

}  // namespace

// Bad text makes json::parse throw; its error is rewrapped so that callers only see InvalidInput.
// "sources" must be a non-empty list but is not kept.
OffLimitsRules OffLimitsRules::parse(std::string_view json_text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    throw InvalidInput(std::string("off-limits rules: not JSON: ") + e.what());
  }
  if (!j.is_object()) throw InvalidInput("off-limits rules: must be an object");
  list_member(j, "sources", "the file");  // every rule set names where its topics come from
  OffLimitsRules rules;
  const auto& topics = list_member(j, "topics", "the file");
  for (std::size_t t = 0; t < topics.size(); ++t) {
    const std::string at = "topics[" + std::to_string(t) + "]";
    if (!topics[t].is_object())
      throw InvalidInput("off-limits rules: " + at + " must be an object");
    // The name and cue are read before the patterns, so later errors name the topic instead of its
    // index.
    Topic topic{text_member(topics[t], "topic", at), text_member(topics[t], "cue", at), {}};
    const std::string named = "topic " + topic.topic;
    const auto& patterns = list_member(topics[t], "patterns", named);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      const std::string where = named + " patterns[" + std::to_string(p) + "]";
      const auto& entry = patterns[p];
      Phrasing phrasing;
      // A pattern is a string, or an object whose match is compiled the same way and whose unless
      // list, which must not be empty, holds lawful phrasings.
      if (entry.is_string()) {
        phrasing.steps = compile(entry.get<std::string>(), where);
      } else if (entry.is_object()) {
        phrasing.steps = compile(text_member(entry, "match", where), where);
        for (const auto& u : list_member(entry, "unless", where)) {
          if (!u.is_string())
            throw InvalidInput("off-limits rules: " + where + ".unless must hold patterns");
          phrasing.unless.push_back(compile(u.get<std::string>(), where));
        }
      } else {
        throw InvalidInput("off-limits rules: " + where +
                           " must be a pattern or {\"match\", \"unless\"}");
      }
      topic.phrasings.push_back(std::move(phrasing));
    }
    rules.topics_.push_back(std::move(topic));
  }
  return rules;
}

const OffLimitsRules& OffLimitsRules::builtin() {
  // A function-local static: parsed on the first call; if parsing throws, the next call tries
  // again.
  static const OffLimitsRules rules = parse(server_data("off_limits.json"));
  return rules;
}

std::optional<OffLimitsFlag> OffLimitsRules::check(std::string_view interviewer_text) const {
  const auto words = said_words(interviewer_text);
  for (const auto& topic : topics_) {
    for (const auto& phrasing : topic.phrasings) {
      auto hit = find(phrasing.steps, words);
      if (!hit) continue;
      bool lawful = false;
      // An unless pattern found anywhere in the text makes the hit lawful, wherever it lies
      // relative to the hit; a later phrasing of the same or another topic may still flag.
      for (const auto& u : phrasing.unless) lawful = lawful || find(u, words).has_value();
      if (lawful) continue;
      OffLimitsFlag flag{topic.topic, topic.cue, {}};
      // matched lists the words as said, not their keys, in the order of the pattern's word steps.
      for (auto i : *hit) flag.matched.push_back(words[i].said);
      return flag;
    }
  }
  return std::nullopt;
}

}  // namespace norvane::server
