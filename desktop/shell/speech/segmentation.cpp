/*
 * Turns speech-service messages into transcript events, one role at a time. handle_message parses
 * and trims each message, feeds interim and final text into that role's UtteranceBuffer, and emits
 * interim events while an utterance grows. It emits a final event whenever take() empties the
 * buffer: at a service end marker, at a turn break, or in flush_on_close. Every timestamp comes
 * from speech_now_ms, which tests can redirect. Two process-wide slots let one role's stream see
 * when the other side last produced words.
 */
#include "speech/segmentation.h"

#include <spdlog/spdlog.h>

#include "bridge/emit.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "speech/service_message.h"

namespace norvane {
namespace {

// Null selects now_ms(); set_speech_clock swaps a test clock in and back out.
std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<uint64_t> g_interviewer_speech{0};
std::atomic<uint64_t> g_other_speech{0};

// Exact, case-sensitive match: "Interviewer" or "system" both count as the other side.
bool is_interviewer(std::string_view role) {
  return role == "interviewer";
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// What was said stays out of the log: its size only.
void log_utterance(std::string_view role, std::string_view what, const Utterance& u) {
  spdlog::info("Deepgram[{}] {}: {} words, {} bytes", role, what, count_words(u.text),
               u.text.size());
}

void emit_final(AppHandle& app, std::string_view role, const Utterance& u) {
  emit_transcript(app, role, u.text, true, u.start_ms, u.end_ms);
}

}  // namespace

uint64_t speech_now_ms() {
  const auto clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : now_ms();
}

void set_speech_clock(uint64_t (*clock)()) {
  g_clock.store(clock, std::memory_order_relaxed);
}

void UtteranceBuffer::mark_start() {
  if (!start_ms_) start_ms_ = speech_now_ms();
}

// The start is marked even for a repeated guess, but an unchanged guess leaves the end alone, so a
// guess repeated while the service waits does not push the end later.
void UtteranceBuffer::note_partial(std::string_view partial) {
  mark_start();
  if (partial == partial_) return;
  partial_ = std::string(partial);
  end_ms_ = speech_now_ms();
}

void UtteranceBuffer::push_final(std::string text) {
  if (text.empty()) return;
  const uint64_t now = speech_now_ms();
  if (!start_ms_) start_ms_ = now;
  last_final_ms_ = now;
  // Example: guess "how are you" (3 words), then final "How are you?" (3 words): the end stays at
  // the guess. A final "How are you?" after the guess "how" (1 word) moves it to now. partial_ is
  // then cleared, so the next segment's words are compared against zero.
  if (!end_ms_ || count_words(text) > count_words(partial_)) end_ms_ = now;
  partial_.clear();
  segments_.push_back(std::move(text));
}

// Reads the clock when no start is held, so under a ticking clock each such call returns a later
// value.
uint64_t UtteranceBuffer::started_at() const {
  return start_ms_ ? *start_ms_ : speech_now_ms();
}

uint64_t UtteranceBuffer::ended_at() const {
  return end_ms_ ? end_ms_ : started_at();
}

std::string UtteranceBuffer::joined() const {
  return join(segments_);
}

std::string UtteranceBuffer::interim_text(std::string_view partial) const {
  std::string out = joined();
  if (!partial.empty()) {
    if (!out.empty()) out += ' ';
    out += partial;
  }
  return out;
}

// The start is read before anything is cleared, and an end of zero falls back to it, so end_ms is
// never before start_ms. last_final_ms_ is reset too, so a candidate's turn check on the next
// utterance needs a new final first.
Utterance UtteranceBuffer::take() {
  const uint64_t start = started_at();
  Utterance u{joined(), start, end_ms_ ? end_ms_ : start};
  segments_.clear();
  start_ms_.reset();
  end_ms_ = 0;
  partial_.clear();
  last_final_ms_ = 0;
  return u;
}

// Each role writes only its own slot through note_speech; other_last_speech_ms returns the
// opposite one.
std::atomic<uint64_t>& last_speech_ms(std::string_view role) {
  return is_interviewer(role) ? g_interviewer_speech : g_other_speech;
}

std::atomic<uint64_t>& other_last_speech_ms(std::string_view role) {
  return is_interviewer(role) ? g_other_speech : g_interviewer_speech;
}

void note_speech(std::string_view role) {
  last_speech_ms(role).store(speech_now_ms(), std::memory_order_relaxed);
}

bool looks_sentence_complete(std::string_view text) {
  const auto t = trim_unicode_end(text);
  if (t.empty()) return false;
  const char last = t.back();
  return last == '.' || last == '?' || last == '!';
}

void handle_message(AppHandle& app, std::string_view role, UtteranceBuffer& buffer,
                    std::string_view message) {
  if (auto parsed = parse_service_message(message))
    handle_message(app, role, buffer, std::move(*parsed));
}

// Order of work: trim, then dispatch by type. For Results, an interim returns early. A final may
// first close the held utterance, then is appended, then either ends the utterance on speech_final
// or re-emits the held text as interim.
void handle_message(AppHandle& app, std::string_view role, UtteranceBuffer& buffer,
                    ServiceMessage m) {
  m.transcript = std::string(trim_unicode(m.transcript));

  if (m.type == "Metadata") {
    spdlog::info("Deepgram[{}] session ready", role);
    return;
  }
  // Takes even from an empty buffer, which resets its state; only non-empty text is emitted.
  if (m.type == "UtteranceEnd") {
    const auto u = buffer.take();
    if (!u.text.empty()) {
      log_utterance(role, "utterance (UtteranceEnd)", u);
      emit_final(app, role, u);
    }
    return;
  }
  if (m.type != "Results") {
    spdlog::debug("Deepgram[{}] message: {}", role, m.type);
    return;
  }

  bool complete = false;
  if (!m.transcript.empty()) {
    note_speech(role);
    if (!m.is_final) {
      buffer.note_partial(m.transcript);
      const auto display = buffer.interim_text(m.transcript);
      spdlog::debug("Deepgram[{}] interim: {}", role, display);
      emit_transcript(app, role, display, false, buffer.started_at(), buffer.ended_at());
      return;
    }
    // Tested on the segments held before this one, so a break falls between a sentence-ending
    // segment and the final after it. Example: interviewer "How are you?" then "Tell me about it."
    // emits "How are you?" as final before the second is appended.
    complete = looks_sentence_complete(buffer.joined());
  } else if (!m.is_final) {
    // An empty final still runs on with complete false, so speech_final can close the buffer, or
    // else its text is re-emitted as interim.
    return;
  }

  // A candidate's utterance is cut at a sentence end only once the interviewer has spoken since
  // its latest segment; the interviewer's at every sentence end.
  const bool turn =
      is_interviewer(role) ||
      (buffer.last_final_ms() != 0 &&
       other_last_speech_ms(role).load(std::memory_order_relaxed) > buffer.last_final_ms());
  // A last_final_ms() of zero means no final is held, so no candidate turn is seen. The comparison
  // is strict: speech noted at the very tick of the final does not count.
  if (!buffer.empty() && complete && turn) {
    const auto u = buffer.take();
    log_utterance(role, "utterance (turn break)", u);
    emit_final(app, role, u);
  }
  if (!m.transcript.empty()) buffer.push_final(std::move(m.transcript));

  // Empty takes are not emitted. Without speech_final, the whole held text is re-sent as interim,
  // now without the dropped guess.
  if (m.speech_final) {
    const auto u = buffer.take();
    if (!u.text.empty()) {
      log_utterance(role, "utterance", u);
      emit_final(app, role, u);
    }
  } else if (!buffer.empty()) {
    emit_transcript(app, role, buffer.joined(), false, buffer.started_at(), buffer.ended_at());
  }
}

void flush_on_close(AppHandle& app, std::string_view role, UtteranceBuffer& buffer) {
  const auto u = buffer.take();
  if (u.text.empty()) return;
  const auto words = count_words(u.text);
  // Over kMaxFlushWords the buffer has already been emptied; only the emission is skipped.
  if (words > kMaxFlushWords) {
    spdlog::warn("Deepgram[{}] dropping oversized flush on close ({} words)", role, words);
    return;
  }
  log_utterance(role, "flush on close", u);
  emit_final(app, role, u);
}

}  // namespace norvane
