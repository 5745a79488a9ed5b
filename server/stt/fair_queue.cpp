#include "fair_queue.h"

namespace norvane::stt {

void FairQueue::push(const std::string& holder, Job job) {
  std::lock_guard lock(mutex_);
  auto& mine = waiting_[holder];
  if (mine.empty()) turns_.push_back(holder);
  mine.push_back(std::move(job));
  ++size_;
}

std::optional<FairQueue::Job> FairQueue::pop() {
  std::lock_guard lock(mutex_);
  if (turns_.empty()) return std::nullopt;
  const std::string holder = std::move(turns_.front());
  turns_.pop_front();
  auto it = waiting_.find(holder);
  Job job = std::move(it->second.front());
  it->second.pop_front();
  --size_;
  // Back of the line for its next job.
  if (it->second.empty()) {
    waiting_.erase(it);
  } else {
    turns_.push_back(holder);
  }
  return job;
}

std::size_t FairQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace norvane::stt
