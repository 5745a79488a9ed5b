#pragma once
// The pure parts of keeping one role's speech stream alive across a lost connection: when to
// try again and when to give up, and the audio kept meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace norvane {

// How a try to reach the service failed.
enum class SpeechFailure {
  transient,    // network, timeout, a close, 429 or 5xx: the service may come back
  refused_key,  // 401 or 403: the key may have changed (the local service makes new ones)
  permanent,    // any other refusal: trying again cannot help
};

// The retry schedule of one outage: the first try 0.5 s after the loss, each wait doubling up to
// 30 s. A refused key is fetched again and tried after 0.5 s (the service is up), without
// lengthening the waits. It gives up on a permanent refusal, on the third key refusal in a row,
// or once the outage has lasted `kGiveUpAfter`.
class ReconnectPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::milliseconds kMaxDelay{30'000};
  static constexpr std::chrono::minutes kGiveUpAfter{5};
  static constexpr int kMaxKeyRefusals = 3;
  static constexpr std::chrono::seconds kStableAfter{10};

  struct Step {
    bool give_up = false;
    std::chrono::milliseconds delay{0};  // before the next try
    bool refresh_key = false;            // fetch the key again before it
  };

  // An open connection was lost at `now`; returns the first step of the outage. A connection
  // that lasted less than `kStableAfter` does not start the schedule again: a service that
  // accepts and drops at once is tried ever more slowly, and given up on in time.
  Step lost(Clock::time_point now);
  // A try during the outage failed at `now`.
  Step failed(SpeechFailure how, Clock::time_point now);
  // A try succeeded at `now`: the outage is over.
  void connected(Clock::time_point now);

  bool in_outage() const { return in_outage_; }

 private:
  Step next(Clock::time_point now);

  bool in_outage_ = false;
  Clock::time_point since_{};
  Clock::time_point connected_at_{};
  int tries_ = 0;
  int key_refusals_ = 0;
};

// The audio of one role between the capture helper and the service: chunks not sent yet, and
// chunks sent on the current connection whose words the service has not finished yet, so they
// can be sent again on a new connection. Together bounded by `max_bytes`; past that the oldest
// go, sent ones first; dropped unsent audio is counted.
class AudioBacklog {
 public:
  using Chunk = std::vector<uint8_t>;

  explicit AudioBacklog(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Queues a chunk behind every other one.
  void add(Chunk chunk);
  // The next chunk to send, kept as sent but unconfirmed; false when none waits.
  bool next(Chunk& out);
  // The service has finished the first `bytes` of audio sent on this connection: sent chunks
  // that end within them are let go.
  void confirm_through(uint64_t bytes);
  // Every chunk sent so far is finished.
  void confirm_all() { confirm_through(sent_); }
  // The connection is gone: chunks sent but not confirmed are sent again first, on a new
  // connection whose audio starts with them.
  void rewind();

  // Unsent bytes dropped since the last call.
  uint64_t take_dropped();
  std::size_t bytes() const { return bytes_; }
  bool has_unsent() const { return next_ < chunks_.size(); }

 private:
  struct Held {
    Chunk chunk;
    uint64_t end = 0;  // where it ends in the connection's audio, once sent
  };
  std::size_t max_bytes_;
  std::deque<Held> chunks_;  // sent-unconfirmed first, then unsent
  std::size_t next_ = 0;     // index of the first unsent chunk
  std::size_t bytes_ = 0;
  uint64_t sent_ = 0;  // audio bytes sent on this connection
  uint64_t dropped_ = 0;
};

}  // namespace norvane
