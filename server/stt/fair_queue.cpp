/*
 * Takes queued jobs holder by holder under one mutex: pop serves the first holder in turns_ below
 * its running limit, moves it to the back if jobs remain, and counts it as running until finished.
 */
#include "fair_queue.h"

#include <algorithm>

namespace norvane::stt {

void FairQueue::push(const std::string& holder, Job job) {
  std::lock_guard lock(mutex_);
  auto& mine = waiting_[holder];
  // A holder is in turns_ once, and only while it has jobs waiting.
  if (mine.empty()) turns_.push_back(holder);
  mine.push_back(std::move(job));
  ++size_;
}

std::optional<FairQueue::Taken> FairQueue::pop() {
  std::lock_guard lock(mutex_);
  auto turn = std::find_if(turns_.begin(), turns_.end(), [this](const std::string& h) {
    auto r = running_.find(h);
    // Holders at their limit are skipped but keep their place in line.
    return r == running_.end() || r->second < per_holder_;
  });
  if (turn == turns_.end()) return std::nullopt;
  std::string holder = std::move(*turn);
  turns_.erase(turn);
  auto it = waiting_.find(holder);
  Taken taken{holder, std::move(it->second.front())};
  it->second.pop_front();
  --size_;
  ++running_[holder];
  // Back of the line for its next job.
  if (it->second.empty()) {
    waiting_.erase(it);
  } else {
    turns_.push_back(holder);
  }
  return taken;
}

void FairQueue::finished(const std::string& holder) {
  std::lock_guard lock(mutex_);
  auto r = running_.find(holder);
  // An unknown holder is ignored; a count that reaches zero is erased.
  if (r != running_.end() && --r->second == 0) running_.erase(r);
}

std::size_t FairQueue::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace norvane::stt
