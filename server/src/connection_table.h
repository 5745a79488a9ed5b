#pragma once
// Which connections a listener holds: at most so many in all and so many per address. At a
// limit it makes room by naming a connection to close (an idle kept-alive one first, else the
// one slowest to send its request), so trickling clients cannot starve others; only when every
// connection is being served is the new one refused. No sockets here: the listener closes what
// this names.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvane::net {

// One open connection, as the table sees it; a listener's own connection type derives from it.
struct Tracked {
  explicit Tracked(std::string addr) : address(std::move(addr)) {}
  virtual ~Tracked() = default;
  const std::string address;
  // Waiting for the next request on a kept-alive connection: the first to close for room.
  std::atomic<bool> idle{false};
  // When the request being read began (steady clock ticks), 0 while none is (being served).
  std::atomic<std::int64_t> reading_since{0};

  void start_reading() {
    reading_since = std::chrono::steady_clock::now().time_since_epoch().count();
  }
};

struct Admission {
  bool admitted = false;
  std::shared_ptr<Tracked> evicted;  // close this one to make room (when admitted)
};

class ConnectionTable {
 public:
  // `exempt`: addresses (load balancers) not held to the per-address limit.
  ConnectionTable(int max_total, int max_per_address, std::vector<std::string> exempt = {});

  // Counts `c` in (as reading its first request) or refuses it.
  Admission admit(const std::shared_ptr<Tracked>& c);
  void release(const Tracked& c);
  // Refuses every connection from now on; returns the open ones, to close.
  std::vector<std::shared_ptr<Tracked>> close_all();
  std::size_t size() const;

 private:
  const int max_total_;
  const int max_per_address_;
  const std::vector<std::string> exempt_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<const Tracked*, std::weak_ptr<Tracked>> open_;
  std::unordered_map<std::string, int> per_address_;
};

// A warning that may repeat many times a second (accept failures, refusals under a flood) is
// written at most once a second, with the count of those left out.
class LogLimiter {
 public:
  // True when a line may be written now; `skipped` gets how many were held back since the last.
  bool allow(std::chrono::steady_clock::time_point now, std::uint64_t& skipped);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
  std::uint64_t skipped_ = 0;
};

// Raises this process's soft limit of open files to the hard limit; returns the new soft limit.
std::uint64_t raise_open_files_limit();

}  // namespace norvane::net
