#pragma once
// Word error rate as speech benchmarks count it: both texts normalised the same way (case,
// punctuation, digits spelled out), then the fewest substitutions, deletions and insertions
// that turn the reference into the hypothesis.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::stt::bench {

// Lower-case words without punctuation; numbers in digits are spelled out ("10" -> "ten",
// "45%" -> "forty five percent") so a reference and a recogniser agree on them, hyphens split
// words ("forty-five"), and a few spellings are unified ("mr" -> "mister", "ok" -> "okay").
std::vector<std::string> normalized_words(std::string_view text);

struct WordErrors {
  std::size_t substitutions = 0;
  std::size_t deletions = 0;   // reference words missing from the hypothesis
  std::size_t insertions = 0;  // hypothesis words not in the reference
  std::size_t reference_words = 0;
  std::size_t errors() const { return substitutions + deletions + insertions; }
  double rate() const {
    return reference_words ? static_cast<double>(errors()) / static_cast<double>(reference_words)
                           : (errors() ? 1.0 : 0.0);
  }
  WordErrors& operator+=(const WordErrors& o);
};

WordErrors word_errors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis);
WordErrors word_errors(std::string_view reference, std::string_view hypothesis);

}  // namespace norvane::stt::bench
