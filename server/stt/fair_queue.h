#pragma once
// Work queued per user and taken in turns: a user with many jobs waiting gets one of them run,
// then every other waiting user gets one, and so on; within a user, first come first served.
// A user runs at most `per_holder` jobs at once, so some of the workers are always free for
// another user's first job. Decoder loads go through it, so one user's many biased streams
// cannot push another's back.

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
  struct Taken {
    std::string holder;
    Job job;
  };

  explicit FairQueue(std::size_t per_holder = 1) : per_holder_(per_holder) {}

  void push(const std::string& holder, Job job);
  // The next job in turn whose holder may run one more, or nothing. Call finished(holder) after.
  std::optional<Taken> pop();
  void finished(const std::string& holder);
  std::size_t size() const;

 private:
  const std::size_t per_holder_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> running_;
  std::list<std::string> turns_;  // holders with work waiting, the next to be served first
  std::unordered_map<std::string, std::deque<Job>> waiting_;
  std::size_t size_ = 0;
};

}  // namespace norvane::stt
