#pragma once
// Turns the speech service's messages for one role into utterances: interim text while it grows,
// final text at the service's end markers, at a sentence end once the turn has changed, and at
// the end of the stream.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/app_handle.h"
#include "speech/service_message.h"

namespace norvane {

struct Utterance {
  std::string text;  // the segments joined with single blanks
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;  // when its latest new words were heard; never before the start
};

// The utterance being assembled for one role; only that role's stream touches it.
class UtteranceBuffer {
 public:
  // Sets the start to now unless the utterance already has one.
  void mark_start();
  // An interim guess of the words after the held segments: marks the start, and the end when the
  // guess changed.
  void note_partial(std::string_view partial);
  // Appends a final segment (empty texts are skipped) and notes when it came. The end moves only
  // when the segment has more words than the latest guess: a final that confirms what was already
  // heard comes after the service's end-of-speech wait and would date the end too late.
  void push_final(std::string text);
  // The start, or now when none is set.
  uint64_t started_at() const;
  // When the latest new words were heard, or the start when none were.
  uint64_t ended_at() const;
  // The segments so far, followed by `partial` when it is not empty.
  std::string interim_text(std::string_view partial) const;
  // Empties the buffer and returns what it held; the start is now when none was set.
  Utterance take();

  // The segments joined with single blanks.
  std::string joined() const;
  bool empty() const { return segments_.empty(); }
  uint64_t last_final_ms() const { return last_final_ms_; }

 private:
  std::optional<uint64_t> start_ms_;
  uint64_t end_ms_ = 0;
  std::string partial_;  // the latest interim guess since the last final segment
  std::vector<std::string> segments_;
  uint64_t last_final_ms_ = 0;
};

// When each side last produced words: one process-wide slot for "interviewer", one for every
// other role. Each stream writes its own and reads the other's, without a lock.
std::atomic<uint64_t>& last_speech_ms(std::string_view role);
// The slot of the other side of the call.
std::atomic<uint64_t>& other_last_speech_ms(std::string_view role);
void note_speech(std::string_view role);

// True when the text, without trailing whitespace, ends in '.', '?' or '!'.
bool looks_sentence_complete(std::string_view text);

// Applies one text message of the service. Messages that are not of the expected shape are
// dropped silently.
void handle_message(AppHandle& app, std::string_view role, UtteranceBuffer& buffer,
                    std::string_view message);
// The same for a message already parsed.
void handle_message(AppHandle& app, std::string_view role, UtteranceBuffer& buffer,
                    ServiceMessage m);

// At the end of a stream: emits what the buffer still holds as final, unless it has more than
// `kMaxFlushWords` words (then it is logged and dropped).
inline constexpr std::size_t kMaxFlushWords = 40;
void flush_on_close(AppHandle& app, std::string_view role, UtteranceBuffer& buffer);

// The wall clock segmentation reads; tests replace it to make time relations exact.
uint64_t speech_now_ms();
void set_speech_clock(uint64_t (*clock)());

}  // namespace norvane
