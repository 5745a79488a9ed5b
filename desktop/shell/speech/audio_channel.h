#pragma once
// The audio of one role: from the helper reader (sole producer) to the speech stream (sole
// consumer), in order. Unbounded, so a slow connection grows the queue instead of blocking the
// reader. Closing by the producer ends the stream once the queued chunks are taken.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace norvane {

class AudioChannel {
 public:
  using Chunk = std::vector<uint8_t>;
  enum class Pop { chunk, empty, ended };

  AudioChannel();
  ~AudioChannel();
  AudioChannel(const AudioChannel&) = delete;
  AudioChannel& operator=(const AudioChannel&) = delete;

  // Producer: queues one chunk. A zero-length chunk is queued like any other (the speech stream
  // reads it as the end of the audio). False, with the chunk dropped, after `close` or once the
  // consumer has gone.
  bool push(Chunk chunk);
  // Producer: the end of the audio. Chunks already queued are still delivered. Idempotent.
  void close();

  // Consumer: takes the next chunk without waiting; `ended` once closed and drained.
  Pop try_pop(Chunk& out);
  // Consumer: waits for the next chunk; nullopt at the end of the audio.
  std::optional<Chunk> wait_pop();
  // Consumer: stops receiving; queued and later chunks are dropped. Idempotent.
  void close_receiver();

  // A descriptor that polls readable whenever `try_pop` may have something new (a chunk or the
  // end), so an event loop can wait on it. Owned by the channel.
  int ready_fd() const { return ready_fd_; }
  // Consumer: resets the readiness of `ready_fd`; call before re-checking with `try_pop`.
  void clear_ready();

 private:
  void signal();

  mutable std::mutex mu_;
  std::deque<Chunk> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  int ready_fd_ = -1;
};

}  // namespace norvane
