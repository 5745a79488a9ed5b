/*
 * Plain-text helpers for live-session turns. normalize_text lower-cases ASCII letters and turns
 * other ASCII bytes into single spaces, and split_words, content_words, extend_turn,
 * covers_segment and the question and cut-off checks compare text in that form. extend_turn
 * decides a merge by whole-word prefixes of the normalized texts but returns the trimmed original.
 * drop_controls and stream_tokens work on raw bytes instead, keeping every byte they do not drop.
 */
#include "text.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

namespace norvane::server {
namespace {

// ASCII whitespace only, without vertical tab; bytes of multi-byte UTF-8 characters are never
// space, so they stay inside words.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Distinct normalized words longer than two bytes, so short words such as "a", "to" or "is" never
// count toward coverage; being a set, a repeated word counts once.
std::set<std::string> content_words(std::string_view text) {
  std::set<std::string> out;
  for (auto& w : split_words(normalize_text(text))) {
    if (w.size() > 2) out.insert(w);
  }
  return out;
}

// True when `shorter` is a whole-word prefix of `longer`: "add more" starts "add more tests" but
// not "add mores". Both must be normalized, since the boundary test looks only for one space. An
// empty `shorter` never matches, and equal strings do.
bool starts_with_words(const std::string& longer, const std::string& shorter) {
  if (shorter.empty() || longer.size() < shorter.size()) return false;
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  return longer.size() == shorter.size() || longer[shorter.size()] == ' ';
}

}  // namespace

// Returns a copy; an all-space input gives an empty string once b meets e.
std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// std::stoll accepts leading whitespace and a sign and counts them in `used`, but any trailing
// byte refuses the text ("42x" uses 2 of 3). Empty text, text with no number and values beyond
// long long make stoll throw, which gives nothing too.
std::optional<std::int64_t> parse_whole_number(const std::string& text, std::int64_t lo,
                                               std::int64_t hi) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Bytes from 0x80 up are kept as they are, so multi-byte UTF-8 letters survive byte by byte. A
// separator is only written before the next kept byte and never first, so leading, trailing and
// repeated separators vanish: "  Hi, there!" becomes "hi there".
std::string normalize_text(std::string_view text) {
  std::string out;
  bool space = false;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c - 'A' + 'a');
      keep = true;
    }
    if (keep) {
      if (space && !out.empty()) out += ' ';
      out += static_cast<char>(c);
      space = false;
    } else {
      space = true;
    }
  }
  return out;
}

// Splits on runs of is_space; on normalized input every gap is one space. Empty input gives no
// words.
std::vector<std::string> split_words(std::string_view normalized) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < normalized.size()) {
    while (i < normalized.size() && is_space(normalized[i])) ++i;
    size_t j = i;
    while (j < normalized.size() && !is_space(normalized[j])) ++j;
    if (j > i) out.emplace_back(normalized.substr(i, j - i));
    i = j;
  }
  return out;
}

// Carriage return is dropped along with the other C0 bytes and DEL; only tab and newline stay.
std::string drop_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if ((ch < 0x20 && ch != '\t' && ch != '\n') || ch == 0x7f) continue;
    // C1 controls are U+0080 to U+009F: 0xC2 then 0x80 to 0x9F.
    if (ch == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // Skips both bytes of the C1 sequence; a 0xC2 at the very end or before any other byte is
      // kept.
      ++i;
      continue;
    }
    out += static_cast<char>(ch);
  }
  return out;
}

std::optional<std::string> extend_turn(const LastTurn& last, std::string_view role,
                                       std::string_view text, std::int64_t spoken_at_ms) {
  if (last.role != role) return std::nullopt;
  // A piece that starts before the last one is out of order and never merges.
  if (spoken_at_ms < last.spoken_at_ms) return std::nullopt;
  // The window counts from when the last piece reached the server: with received_at_ms 10000, a
  // piece spoken at 14000 can merge and one at 14001 cannot.
  if (spoken_at_ms > last.received_at_ms + kTurnMergeWindowMs) return std::nullopt;
  std::string older = trim(last.text), newer = trim(text);
  // The prefix tests run on normalized text so case and punctuation do not matter, while the
  // returned text is the trimmed original.
  std::string n_old = normalize_text(older), n_new = normalize_text(newer);
  if (starts_with_words(n_new, n_old)) return newer;  // a fuller version of the same words
  if (starts_with_words(n_old, n_new)) return older;  // a shorter copy adds nothing
  // The speaker went on; past the bound, in a turn of its own.
  if (older.size() + 1 + newer.size() > kMaxTurnBytes) return std::nullopt;
  return older + " " + newer;
}

bool covers_segment(std::string_view spoken, std::string_view segment) {
  auto want = content_words(segment);
  if (want.empty()) return false;
  auto have = content_words(spoken);
  // Integer form of hit / want >= 0.6: with 5 content words, 3 hits give 30 >= 30 and pass, 2 give
  // 20 and fail.
  size_t hit = std::count_if(want.begin(), want.end(), [&](auto& w) { return have.count(w); });
  // Speech recognition drops or mishears some words; most of them is enough.
  return hit * 10 >= want.size() * 6;
}

std::string last_sentence(std::string_view text) {
  std::string t = trim(text);
  if (t.size() < 2) return t;
  size_t cut = t.find_last_of(".!?", t.size() - 2);
  return cut == std::string::npos ? t : trim(std::string_view(t).substr(cut + 1));
}

bool asks_interviewer(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return false;
  // The final mark is read from the raw text, since normalize_text removes punctuation.
  char last = t.back();
  // Only the last sentence counts: "I used Go. What stack does your team use?"
  auto words = split_words(normalize_text(last_sentence(t)));
  if (words.empty()) return false;
  // Addressed to the interviewer, or about what candidates ask the company.
  static const std::array<std::string_view, 19> addressed = {
      "you",    "your",     "team",   "company",  "role",         "job",    "position",
      "salary", "pay",      "equity", "benefits", "compensation", "remote", "hybrid",
      "office", "vacation", "steps",  "culture",  "onboarding"};
  bool to_interviewer = std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(addressed.begin(), addressed.end(), w) != addressed.end();
  });
  if (!to_interviewer) return false;
  // A trailing '?' settles it; a full stop or exclamation mark makes it a statement even when it
  // names the company.
  if (last == '?') return true;
  if (last == '.' || last == '!') return false;
  // Unpunctuated transcripts: a question opens with a question word or an auxiliary.
  static const std::array<std::string_view, 16> openers = {
      "what",  "how", "why",  "who", "when", "where", "which", "can",
      "could", "do",  "does", "is",  "are",  "will",  "would", "should"};
  // Only the first word of the last sentence is tested against the openers.
  return std::find(openers.begin(), openers.end(), words.front()) != openers.end();
}

bool sounds_unfinished(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return false;
  char last = t.back();
  // Marks are read on the trimmed raw text because normalization would strip them.
  if (last == ',' || last == '-' || last == ':') return true;
  if (t.ends_with("...") || t.ends_with("\xE2\x80\xA6")) return true;  // …
  if (last == '.' || last == '!' || last == '?') return false;
  auto words = split_words(normalize_text(t));
  static const std::array<std::string_view, 14> connectives = {
      "and", "but",  "so",    "because", "or",  "then", "um",
      "uh",  "like", "which", "that",    "the", "a",    "with"};
  // Judged by the trailing word only: unpunctuated transcripts are common.
  return !words.empty() &&
         std::find(connectives.begin(), connectives.end(), words.back()) != connectives.end();
}

// Each piece is a run of non-space bytes plus the spaces after it, so joining the pieces gives the
// input back exactly; leading spaces form a piece of their own.
std::vector<std::string> stream_tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace norvane::server
