/*
 * Workers share one mutex-guarded queue; idle_ counts workers waiting on cv_, and stopping_, set
 * by the destructor, ends every wait.
 */
#include "common/runtime.h"

namespace norvane {

Runtime::~Runtime() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // Example: one idle worker and two queued tasks gives 1 < 2, so a new thread starts instead of a
  // wakeup.
  if (idle_ < queue_.size()) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void Runtime::work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace norvane
