#include "wer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace norvane::stt::bench {
namespace {

constexpr std::array<const char*, 20> kOnes = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                               "fifty", "sixty", "seventy", "eighty", "ninety"};

// Below a thousand, without "and" (the recogniser's language model rarely puts one there).
void spell_below_thousand(unsigned n, std::vector<std::string>& out) {
  if (n >= 100) {
    out.emplace_back(kOnes[n / 100]);
    out.emplace_back("hundred");
    n %= 100;
    if (n == 0) return;
  }
  if (n < 20) {
    out.emplace_back(kOnes[n]);
    return;
  }
  out.emplace_back(kTens[n / 10]);
  if (n % 10) out.emplace_back(kOnes[n % 10]);
}

// Whole numbers up to 999,999 as words; longer digit runs are read digit by digit.
void spell_number(std::string_view digits, std::vector<std::string>& out) {
  if (digits.size() > 6) {
    for (char d : digits) out.emplace_back(kOnes[static_cast<unsigned>(d - '0')]);
    return;
  }
  unsigned n = 0;
  for (char d : digits) n = n * 10 + static_cast<unsigned>(d - '0');
  if (n == 0) {
    out.emplace_back("zero");
    return;
  }
  if (n >= 1000) {
    spell_below_thousand(n / 1000, out);
    out.emplace_back("thousand");
    n %= 1000;
    if (n == 0) return;
  }
  spell_below_thousand(n, out);
}

const std::map<std::string, std::string, std::less<>>& spellings() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"mr", "mister"}, {"mrs", "missus"}, {"ok", "okay"}, {"%", "percent"}};
  return m;
}

}  // namespace

std::vector<std::string> normalized_words(std::string_view text) {
  // Letters, digits and inner apostrophes make words; a digit run and the letters next to it
  // are separate tokens ("2x" -> "two x"), "%" is a word of its own.
  std::vector<std::string> tokens;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == '\'') cur.pop_back();
    if (!cur.empty()) tokens.push_back(std::move(cur));
    cur.clear();
  };
  for (char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    const bool digit = std::isdigit(c) != 0;
    if (std::isalpha(c) || digit || (raw == '\'' && !cur.empty())) {
      if (!cur.empty() && raw != '\'' &&
          (std::isdigit(static_cast<unsigned char>(cur.back())) != 0) != digit)
        flush();
      cur.push_back(static_cast<char>(std::tolower(c)));
    } else if (raw == ',' && !cur.empty() && std::isdigit(static_cast<unsigned char>(cur.back()))) {
      continue;  // a thousands separator: "1,500"
    } else {
      flush();
      if (raw == '%') tokens.emplace_back("%");
    }
  }
  flush();
  std::vector<std::string> out;
  for (auto& t : tokens) {
    if (std::isdigit(static_cast<unsigned char>(t.front()))) {
      spell_number(t, out);
    } else if (auto it = spellings().find(t); it != spellings().end()) {
      out.push_back(it->second);
    } else {
      out.push_back(std::move(t));
    }
  }
  return out;
}

WordErrors& WordErrors::operator+=(const WordErrors& o) {
  substitutions += o.substitutions;
  deletions += o.deletions;
  insertions += o.insertions;
  reference_words += o.reference_words;
  return *this;
}

WordErrors word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // Full table, so the kinds of error can be read back along one cheapest path; among paths of
  // equal cost a substitution is preferred to a deletion plus an insertion.
  const std::size_t n = ref.size(), m = hyp.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    }
  }
  WordErrors e;
  e.reference_words = n;
  std::size_t i = n, j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && d[i][j] == d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
      if (ref[i - 1] != hyp[j - 1]) ++e.substitutions;
      --i;
      --j;
    } else if (i > 0 && d[i][j] == d[i - 1][j] + 1) {
      ++e.deletions;
      --i;
    } else {
      ++e.insertions;
      --j;
    }
  }
  return e;
}

WordErrors word_errors(std::string_view reference, std::string_view hypothesis) {
  return word_errors(normalized_words(reference), normalized_words(hypothesis));
}

}  // namespace norvane::stt::bench
