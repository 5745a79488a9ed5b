#pragma once
// Thin RAII layer over SQLite: every value goes through bound parameters, statements are prepared
// once per connection and reused, and writes run inside an immediate transaction that rolls back
// unless committed.

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace norvane::server {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Connection;

// One use of a prepared statement. A statement from the connection's cache goes back to it,
// reset and unbound, when this ends; any other is finalized.
class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& value);

  // True while a row is ready; false once the statement is done.
  bool step();
  // Runs the statement to its end (for writes).
  void run();

  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use)
      : db_(db), stmt_(stmt), in_use_(in_use) {}

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache's flag when the statement is a cached one
};

class Connection {
 public:
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  template <typename... Args>
  Statement query(std::string_view sql, const Args&... args) {
    Statement st = prepare(sql);
    int i = 0;
    (st.bind(++i, args), ...);
    return st;
  }
  // Runs one or more statements without parameters (schema only).
  void exec(const char* sql);
  std::int64_t changes() const;
  // False once a failure has rolled back the open transaction (or none was open).
  bool in_transaction() const;
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  // Each SQL text is prepared once; a text already in use (a statement still stepping while the
  // same text is asked for again) gets a statement of its own.
  Statement prepare(std::string_view sql);

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Queries are fixed texts in the code, so this stays small; the bound keeps a mistake so.
  static constexpr std::size_t kMaxCached = 128;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// A write transaction takes the write lock up front (BEGIN IMMEDIATE), so a database busy with
// another process waits in the busy handler instead of failing on a read-to-write upgrade. A read
// transaction gives several queries one snapshot.
class Transaction {
 public:
  enum Kind { kWrite, kRead };
  explicit Transaction(Connection& c, Kind kind = kWrite);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

// Reading connections, one per concurrent request; the lock covers only the free list.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::string path) : path_(std::move(path)) {}

  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
    ~Lease() { pool_.release(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return *c_; }
    Connection* operator->() { return c_.get(); }

   private:
    ConnectionPool& pool_;
    std::unique_ptr<Connection> c_;
  };

  Lease acquire();
  const std::string& path() const { return path_; }

 private:
  void release(std::unique_ptr<Connection> c);

  std::string path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> free_;
};

// The one connection that writes. Callers on any thread hand it work and wait for the result.
// Work queued meanwhile is committed together in one transaction (each piece in a savepoint of
// its own, so one that fails takes none of the others with it): many writers share a commit
// instead of queueing for the database's write lock one by one.
class Writer {
 public:
  explicit Writer(const std::string& path);
  ~Writer();  // after the queued work is done
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs `work` on the writing connection inside a write transaction; returns its result once
  // that is committed, or throws what it threw. `work` may run twice (a batch that fails to
  // commit is run again piece by piece), so its only effects are on the database and its result.
  template <typename F>
  std::invoke_result_t<F&, Connection&> run(F&& work) {
    using Result = std::invoke_result_t<F&, Connection&>;
    if constexpr (std::is_void_v<Result>) {
      submit([&work](Connection& c) { work(c); });
    } else {
      std::optional<Result> result;
      submit([&work, &result](Connection& c) { result.emplace(work(c)); });
      return std::move(*result);
    }
  }

  // Work queued behind the one running.
  std::size_t waiting();
  // Pieces of work committed together at most.
  static constexpr std::size_t kMaxBatch = 64;

 private:
  struct Job {
    explicit Job(std::function<void(Connection&)> w) : work(std::move(w)) {}
    std::function<void(Connection&)> work;
    std::exception_ptr error;
    std::binary_semaphore done{0};
  };

  // Queues the work and waits until it is committed or has failed.
  void submit(std::function<void(Connection&)> work);
  void loop();
  void commit_together(const std::vector<Job*>& batch);
  void commit_alone(Job& job);

  Connection connection_;
  std::mutex mutex_;  // guards the two fields below
  std::vector<Job*> queue_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace norvane::server
