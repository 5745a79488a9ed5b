#pragma once
// Text rules of the live session: when a turn extends the previous one, when an opener segment
// has been read aloud, and how the copilot reads the candidate's last words.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::server {

// Lower case ASCII, every character that is not a letter or digit becomes a space (bytes of
// non-ASCII letters are kept), runs of spaces collapse, trimmed.
std::string normalize_text(std::string_view text);
std::vector<std::string> split_words(std::string_view normalized);
std::string trim(std::string_view text);
// A whole decimal number within [lo, hi], all of the text; nothing otherwise.
std::optional<std::int64_t> parse_whole_number(const std::string& text, std::int64_t lo,
                                               std::int64_t hi);

// Without control characters other than tab and newline (C0, DEL and, in UTF-8, C1): what
// a terminal or a player would act on rather than show.
std::string drop_controls(std::string_view text);

// The longest text one turn holds, posted or merged.
inline constexpr std::size_t kMaxTurnBytes = 20000;

// A piece of speech may come in as several turns: the speech service splits long utterances,
// and the panel may flush a partial text before the final one arrives.
inline constexpr std::int64_t kTurnMergeWindowMs = 4000;

struct LastTurn {
  std::string role;
  std::string text;
  std::int64_t spoken_at_ms = 0;    // start of the turn's latest piece
  std::int64_t received_at_ms = 0;  // server time the latest piece arrived
};

// The merged text when a new piece (role, text, start time) extends `last`, else nothing.
// It extends when the role is the same and the piece starts no earlier than the last piece and
// at most kTurnMergeWindowMs after the last piece arrived, and the merged text stays within
// kMaxTurnBytes (the piece then starts a turn of its own).
std::optional<std::string> extend_turn(const LastTurn& last, std::string_view role,
                                       std::string_view text, std::int64_t spoken_at_ms);

// True when `spoken` covers most of the words of an opener segment (read aloud, maybe loosely).
bool covers_segment(std::string_view spoken, std::string_view segment);

// The text after the last full stop, question or exclamation mark that is not its end.
std::string last_sentence(std::string_view text);
// The candidate's words end with a question put to the interviewer.
bool asks_interviewer(std::string_view text);
// The candidate's words stop mid-sentence: a trailing connective, comma, dash or ellipsis.
bool sounds_unfinished(std::string_view text);

// Pieces a text is streamed in: each word with the space that follows it.
std::vector<std::string> stream_tokens(std::string_view text);

}  // namespace norvane::server
