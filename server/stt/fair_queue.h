#pragma once
// Work queued per user and taken in turns: a user with many jobs waiting gets one of them run,
// then every other waiting user gets one, and so on; within a user, first come first served.
// Decoder loads go through it, so one user's many biased streams cannot push another's back.

#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace norvane::stt {

class FairQueue {
 public:
  using Job = std::function<void()>;

  void push(const std::string& holder, Job job);
  // The next job in turn, or nothing when none waits.
  std::optional<Job> pop();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::list<std::string> turns_;  // holders with work waiting, the next to be served first
  std::unordered_map<std::string, std::deque<Job>> waiting_;
  std::size_t size_ = 0;
};

}  // namespace norvane::stt
