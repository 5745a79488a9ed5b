/*
 * Checks the channel's ordering, its end, the readiness descriptor, dropping after close_receiver,
 * and one producer feeding a blocked consumer across threads.
 */
#include "speech/audio_channel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace norvane {
namespace {

// Polls with a zero timeout, so this is true exactly when the eventfd counter is nonzero at this
// moment.
bool ready(const AudioChannel& ch) {
  pollfd p{ch.ready_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(AudioChannel, DeliversInOrderThenEnds) {
  AudioChannel ch;
  AudioChannel::Chunk out;
  EXPECT_EQ(ch.try_pop(out), AudioChannel::Pop::empty);
  EXPECT_FALSE(ready(ch));
  EXPECT_TRUE(ch.push({1, 2}));
  EXPECT_TRUE(ready(ch));
  EXPECT_TRUE(ch.push({}));
  EXPECT_TRUE(ch.push({3}));
  ch.close();
  ch.close();
  EXPECT_FALSE(ch.push({4}));
  // Readiness is only a hint: after clearing it, the three queued chunks and the end are still
  // returned by try_pop.
  ch.clear_ready();
  EXPECT_FALSE(ready(ch));
  ASSERT_EQ(ch.try_pop(out), AudioChannel::Pop::chunk);
  EXPECT_EQ(out, (AudioChannel::Chunk{1, 2}));
  ASSERT_EQ(ch.try_pop(out), AudioChannel::Pop::chunk);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(ch.try_pop(out), AudioChannel::Pop::chunk);
  EXPECT_EQ(out, (AudioChannel::Chunk{3}));
  EXPECT_EQ(ch.try_pop(out), AudioChannel::Pop::ended);
}

TEST(AudioChannel, ClosedReceiverDropsAudio) {
  AudioChannel ch;
  EXPECT_TRUE(ch.push({1}));
  ch.close_receiver();
  EXPECT_FALSE(ch.push({2}));
  AudioChannel::Chunk out;
  EXPECT_EQ(ch.try_pop(out), AudioChannel::Pop::ended);
}

TEST(AudioChannel, WaitingConsumerSeesEveryChunkFromAnotherThread) {
  AudioChannel ch;
  constexpr int kChunks = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kChunks; ++i)
      ch.push({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    ch.close();
  });
  int next = 0;
  while (auto chunk = ch.wait_pop()) {
    ASSERT_EQ(chunk->size(), 2u);
    EXPECT_EQ((*chunk)[0] | ((*chunk)[1] << 8), next);
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, kChunks);
}

}  // namespace
}  // namespace norvane
