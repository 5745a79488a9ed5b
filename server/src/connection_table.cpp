/*
 * Admission bookkeeping for a listener, kept under one mutex. `open_` maps each admitted
 * connection's address in memory to a weak pointer, and `per_address_` counts those connections by
 * client address. `admit` may pick one connection to evict and takes it out of both counts at
 * once, so its later `release` finds nothing to remove. After `close_all` sets `closed_`, every
 * later `admit` is refused. `LogLimiter` and `raise_open_files_limit` are separate helpers for the
 * same listener.
 */
#include "connection_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace norvane::net {

ConnectionTable::ConnectionTable(int max_total, int max_per_address,
                                 std::vector<std::string> exempt)
    : max_total_(max_total), max_per_address_(max_per_address), exempt_(std::move(exempt)) {}

Admission ConnectionTable::admit(const std::shared_ptr<Tracked>& c) {
  Admission a;
  std::lock_guard lock(mutex_);
  if (closed_) return a;
  auto mine = per_address_.find(c->address);
  // An exempt address never counts as full, however many connections it holds.
  const bool address_full = mine != per_address_.end() && mine->second >= max_per_address_ &&
                            std::find(exempt_.begin(), exempt_.end(), c->address) == exempt_.end();
  if (address_full || static_cast<int>(open_.size()) >= max_total_) {
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (auto& [ptr, weak] : open_) {
      auto other = weak.lock();
      // Entries whose connection is gone are skipped. When the address is full, only that
      // address's own connections may be evicted, so one client cannot push out another.
      if (!other || (address_full && other->address != c->address)) continue;
      const std::int64_t since = other->reading_since;
      // An idle kept-alive connection is taken at once, ahead of any slow reader.
      if (other->idle) {
        a.evicted = std::move(other);
        break;
      }
      // A `reading_since` of 0 means the connection is being served, and it is never evicted.
      // Among the rest, the earliest start wins.
      if (since > 0 && since < oldest) {
        oldest = since;
        a.evicted = std::move(other);
      }
    }
    // No candidate means every connection is being served, so the new one is refused and
    // `admitted` stays false.
    if (!a.evicted) return a;
    // Taken out of the count now: its listener may take a while to notice the close.
    a.evicted->idle = false;
    a.evicted->reading_since = 0;
    open_.erase(a.evicted.get());
    // The count is erased at zero so the map holds only addresses with open connections.
    if (--per_address_[a.evicted->address] <= 0) per_address_.erase(a.evicted->address);
  }
  c->start_reading();
  ++per_address_[c->address];
  open_.emplace(c.get(), c);
  a.admitted = true;
  return a;
}

void ConnectionTable::release(const Tracked& c) {
  std::lock_guard lock(mutex_);
  // An evicted connection was already counted out.
  if (open_.erase(&c) == 0) return;
  if (--per_address_[c.address] <= 0) per_address_.erase(c.address);
}

std::vector<std::shared_ptr<Tracked>> ConnectionTable::close_all() {
  std::vector<std::shared_ptr<Tracked>> all;
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [ptr, weak] : open_) {
    if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  return all;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool LogLimiter::allow(std::chrono::steady_clock::time_point now, std::uint64_t& skipped) {
  std::lock_guard lock(mutex_);
  // The one-second window runs from the last allowed line. Lines at 0 s, 0.3 s and 0.6 s give:
  // allowed, held, held. A line at 1.1 s is then allowed with `skipped` = 2.
  if (any_ && now - last_ < std::chrono::seconds(1)) {
    ++skipped_;
    return false;
  }
  any_ = true;
  last_ = now;
  skipped = skipped_;
  skipped_ = 0;
  return true;
}

std::uint64_t raise_open_files_limit() {
  rlimit r{};
  // A return of 0 means the limit could not be read. If raising it fails, the old soft limit is
  // returned.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur;
}

}  // namespace norvane::net
