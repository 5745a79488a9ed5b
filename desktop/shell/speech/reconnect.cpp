/*
 * Keeps one role's stream alive across losses. ReconnectPolicy turns a loss, each failed try and
 * each success into the next wait or a give-up. AudioBacklog holds the audio meanwhile: its deque
 * keeps sent-but-unconfirmed chunks ahead of unsent ones, with `next_` marking the split. `rewind`
 * after a loss makes all of them unsent again.
 */
#include "speech/reconnect.h"

#include <algorithm>
#include <utility>

namespace norvane {

ReconnectPolicy::Step ReconnectPolicy::lost(Clock::time_point now) {
  in_outage_ = true;
  // A first loss, or one after a connection that lasted `kStableAfter`, restarts the tries and the
  // give-up clock. A quicker loss keeps counting tries, so the waits grow.
  if (tries_ == 0 || now - connected_at_ >= kStableAfter) {
    since_ = now;
    tries_ = 0;
  }
  key_refusals_ = 0;
  return next(now);
}

ReconnectPolicy::Step ReconnectPolicy::failed(SpeechFailure how, Clock::time_point now) {
  if (how == SpeechFailure::permanent) return {true};
  if (how == SpeechFailure::refused_key) {
    // The service is up and only wants the key it now issues: no need to wait long.
    if (++key_refusals_ >= kMaxKeyRefusals) return {true};
    if (now - since_ >= kGiveUpAfter) return {true};
    return {false, kFirstDelay, true};
  }
  key_refusals_ = 0;
  return next(now);
}

void ReconnectPolicy::connected(Clock::time_point now) {
  in_outage_ = false;
  connected_at_ = now;
  key_refusals_ = 0;
}

ReconnectPolicy::Step ReconnectPolicy::next(Clock::time_point now) {
  if (now - since_ >= kGiveUpAfter) return {true};
  auto delay = kFirstDelay;
  // The wait doubles for each earlier try: tries 0, 1 and 2 wait 500, 1000 and 2000 ms. From the
  // seventh try (32 s) it is clamped to 30 s.
  for (int i = 0; i < tries_ && delay < kMaxDelay; ++i) delay *= 2;
  ++tries_;
  return {false, std::min(delay, kMaxDelay), false};
}

void AudioBacklog::add(Chunk chunk) {
  bytes_ += chunk.size();
  chunks_.push_back({std::move(chunk)});
  // The newest chunk always stays, however large.
  // Chunks already sent once go first; only dropping unsent ones loses audio outright.
  while (bytes_ > max_bytes_ && chunks_.size() > 1) {
    bytes_ -= chunks_.front().chunk.size();
    // A sent chunk leaves by lowering `next_`. Only unsent chunks count as dropped.
    if (next_ > 0) {
      --next_;
    } else {
      dropped_ += chunks_.front().chunk.size();
    }
    chunks_.pop_front();
  }
}

bool AudioBacklog::next(Chunk& out) {
  if (next_ >= chunks_.size()) return false;
  auto& held = chunks_[next_++];
  sent_ += held.chunk.size();
  held.end = sent_;
  out = held.chunk;
  return true;
}

void AudioBacklog::confirm_through(uint64_t bytes) {
  // Pops only sent chunks, from the front, while their `end` (the running total set in `next`)
  // lies within `bytes`.
  while (next_ > 0 && chunks_.front().end <= bytes) {
    bytes_ -= chunks_.front().chunk.size();
    chunks_.pop_front();
    --next_;
  }
}

void AudioBacklog::rewind() {
  next_ = 0;
  sent_ = 0;
}

uint64_t AudioBacklog::take_dropped() {
  return std::exchange(dropped_, 0);
}

}  // namespace norvane
