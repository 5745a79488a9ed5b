/*
 * A mutex-guarded deque and two flags carry the chunks, and a nonblocking eventfd counter signals
 * the consumer. Every push, close and close_receiver raises that counter after releasing the lock.
 * A consumer either polls ready_fd from its own event loop or blocks in wait_pop. Either way it
 * clears the counter before checking the queue, so a signal that lands between the check and the
 * wait is never lost.
 */
#include "speech/audio_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace norvane {

AudioChannel::AudioChannel() {
  ready_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ready_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

AudioChannel::~AudioChannel() {
  ::close(ready_fd_);
}

void AudioChannel::signal() {
  const uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is readable anyway.
  (void)!::write(ready_fd_, &one, sizeof one);
}

bool AudioChannel::push(Chunk chunk) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || receiver_gone_) return false;
    queue_.push_back(std::move(chunk));
  }
  signal();
  return true;
}

void AudioChannel::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  signal();
}

AudioChannel::Pop AudioChannel::try_pop(Chunk& out) {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Pop::chunk;
  }
  // Ended is reported only once the queue is empty, so chunks pushed before close are still handed
  // out first.
  return closed_ || receiver_gone_ ? Pop::ended : Pop::empty;
}

std::optional<AudioChannel::Chunk> AudioChannel::wait_pop() {
  for (;;) {
    // The counter must be cleared before try_pop, not after it: a push that lands after the clear
    // leaves the counter nonzero, so the poll below returns at once instead of sleeping.
    clear_ready();
    Chunk chunk;
    switch (try_pop(chunk)) {
      case Pop::chunk:
        return chunk;
      case Pop::ended:
        return std::nullopt;
      case Pop::empty:
        break;
    }
    pollfd p{ready_fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

void AudioChannel::close_receiver() {
  // Queued chunks are moved out under the lock and freed only at return, after the lock is
  // released.
  std::deque<Chunk> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    dropped.swap(queue_);
  }
  signal();
}

void AudioChannel::clear_ready() {
  uint64_t count = 0;
  (void)!::read(ready_fd_, &count, sizeof count);
}

}  // namespace norvane
