#pragma once
// The asynchronous runtime: a pool of worker threads running the asynchronous commands. Bodies
// may block (a network request, a browser sign-in), so a new worker starts whenever none is idle;
// the pool keeps as many workers as were ever busy at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norvane {

class Runtime {
 public:
  Runtime() = default;
  // Waits for the running tasks; queued tasks that have not started are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace norvane
