#include "db.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "db_engines.h"

namespace norvane::server {

bool is_postgresql_url(std::string_view target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::string redact_db_target(std::string_view target) {
  std::string out(target);
  if (!is_postgresql_url(target)) return out;
  const std::size_t start = out.find("://") + 3;
  const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
  const std::size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = out.find(':', start);
    if (colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // A password among the parameters: "?password=..." or "&password=...".
  for (std::size_t p = out.find('?'); p != std::string::npos; p = out.find('&', p + 1)) {
    if (out.compare(p + 1, 9, "password=") != 0) continue;
    const std::size_t value = p + 10;
    out.replace(value, std::min(out.find_first_of("&#", value), out.size()) - value, "***");
  }
  return out;
}

std::unique_ptr<Connection> open_connection(const std::string& target) {
  if (is_postgresql_url(target)) return open_postgresql(target);
  return open_sqlite(target);
}

Statement::~Statement() {
  if (!in_use_) return;  // an uncached statement goes with owned_
  st_->reset();
  *in_use_ = false;
}

Statement::Statement(Statement&& other) noexcept
    : st_(other.st_), in_use_(other.in_use_), owned_(std::move(other.owned_)) {
  other.st_ = nullptr;
  other.in_use_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
  st_->bind(index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  st_->bind(index, value);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  st_->bind_null(index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

void Statement::run() {
  while (step()) {
  }
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (st_->is_null(col)) return std::nullopt;
  return text(col);
}

Statement Connection::prepare(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(found->second.stmt.get(), &found->second.in_use, nullptr);
  }
  auto stmt = compile(sql);
  if (found != cache_.end() || cache_.size() >= kMaxCached) {
    EngineStatement* p = stmt.get();
    return Statement(p, nullptr, std::move(stmt));
  }
  auto& cached = cache_[std::string(sql)];
  cached = {std::move(stmt), true};
  return Statement(cached.stmt.get(), &cached.in_use, nullptr);
}

Transaction::Transaction(Connection& c, Kind kind) : c_(c) {
  c_.begin(kind == kWrite);
}

Transaction::~Transaction() {
  // Nothing to undo when a failing statement already rolled the transaction back.
  if (done_ || !c_.in_transaction()) return;
  try {
    c_.query("ROLLBACK").run();
  } catch (const DbError&) {
  }
}

void Transaction::commit() {
  c_.query("COMMIT").run();
  done_ = true;
}

ConnectionPool::Lease ConnectionPool::acquire() {
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      c = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!c) c = open_connection(target_);
  return Lease(*this, std::move(c));
}

void ConnectionPool::release(std::unique_ptr<Connection> c) {
  if (!c) return;
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(c));
}

Writer::Writer(const std::string& target)
    : connection_(open_connection(target)), thread_([this] { loop(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::submit(std::function<void(Connection&)> work) {
  Job job(std::move(work));
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(&job);
  }
  wake_.notify_one();
  job.done.acquire();
  if (job.error) std::rethrow_exception(job.error);
}

std::size_t Writer::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Writer::loop() {
  // Signals are the program's to take (it waits for them on a thread of its own), not this
  // thread's: block all but the ones a fault raises here.
  sigset_t signals;
  sigfillset(&signals);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&signals, fault);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<Job*> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxBatch));
      batch.assign(queue_.begin(), end);
      queue_.erase(queue_.begin(), end);
    }
    if (batch.size() == 1) {
      commit_alone(*batch.front());
    } else {
      commit_together(batch);
    }
  }
}

namespace {

bool is_conflict(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const DbError& db) {
    return db.conflict;
  } catch (...) {
    return false;
  }
}

}  // namespace

// A failure that ended the whole transaction (a full disk, a lost connection) leaves nothing to
// release or roll back to: the batch is then done again piece by piece. A piece that lost to
// another process's transaction is rolled back and done again alone once the batch has
// committed, so the locks the batch holds cannot keep it losing.
void Writer::commit_together(const std::vector<Job*>& batch) {
  struct BatchLost {};
  std::vector<Job*> again;
  Connection& c = *connection_;
  try {
    Transaction tx(c);
    for (Job* job : batch) {
      c.query("SAVEPOINT one").run();
      try {
        job->work(c);
      } catch (...) {
        job->error = std::current_exception();
        if (!c.in_transaction()) throw BatchLost{};
        c.query("ROLLBACK TO one").run();
        if (is_conflict(job->error)) again.push_back(job);
      }
      c.query("RELEASE one").run();
    }
    tx.commit();
  } catch (...) {
    for (Job* job : batch) {
      job->error = nullptr;
      commit_alone(*job);
    }
    return;
  }
  for (Job* job : batch) {
    if (std::find(again.begin(), again.end(), job) != again.end()) {
      job->error = nullptr;
      commit_alone(*job);
    } else {
      job->done.release();
    }
  }
}

void Writer::commit_alone(Job& job) {
  for (int attempt = 1;; ++attempt) {
    try {
      Transaction tx(*connection_);
      job.work(*connection_);
      tx.commit();
      job.error = nullptr;
    } catch (...) {
      job.error = std::current_exception();
    }
    if (!job.error || attempt == kMaxAttempts || !is_conflict(job.error)) break;
    // The transaction it lost to usually needs a moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * attempt));
  }
  job.done.release();
}

}  // namespace norvane::server
