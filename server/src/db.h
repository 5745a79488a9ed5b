#pragma once
// The database layer under the store, one interface over two engines: SQLite (a file, the
// embedded default) and PostgreSQL (through libpq, for several servers on one database). Every
// value goes through bound parameters, statements are prepared once per connection and reused,
// and writes run inside a transaction that rolls back unless committed. SQL is written once with
// `?` and `?N` parameters; the PostgreSQL engine numbers them `$N` when it prepares a text.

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

enum class Engine { kSqlite, kPostgresql };

struct DbError : std::runtime_error {
  explicit DbError(const std::string& what, bool conflict = false)
      : std::runtime_error(what), conflict(conflict) {}
  // Lost to a concurrent transaction (a deadlock, a serialization failure, a key another
  // transaction took first): the same work done again may succeed.
  bool conflict = false;
};

// True for a `postgresql://` or `postgres://` connection URL; anything else is a SQLite file.
bool is_postgresql_url(std::string_view target);
// The target with a URL's password (in its user part or a `password=` parameter) replaced by
// "***", for logs and error texts.
std::string redact_db_target(std::string_view target);

// One engine's compiled statement: values bound by position, then its rows.
class EngineStatement {
 public:
  virtual ~EngineStatement() = default;
  virtual void bind(int index, std::int64_t value) = 0;
  virtual void bind(int index, std::string_view value) = 0;
  virtual void bind_null(int index) = 0;
  // True while a row is ready; false once the statement is done.
  virtual bool step() = 0;
  virtual std::int64_t integer(int col) const = 0;
  virtual std::string text(int col) const = 0;
  virtual bool is_null(int col) const = 0;
  // Unbound and ready to run again (a cached statement's next use).
  virtual void reset() = 0;
};

// One use of a prepared statement. A statement from the connection's cache goes back to it,
// reset and unbound, when this ends; any other is dropped.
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
  Statement& bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // True while a row is ready; false once the statement is done.
  bool step() { return st_->step(); }
  // Runs the statement to its end (for writes).
  void run();

  std::int64_t integer(int col) const { return st_->integer(col); }
  std::string text(int col) const { return st_->text(col); }
  std::optional<std::string> optional_text(int col) const;

 private:
  friend class Connection;
  Statement(EngineStatement* st, bool* in_use, std::unique_ptr<EngineStatement> owned)
      : st_(st), in_use_(in_use), owned_(std::move(owned)) {}

  EngineStatement* st_ = nullptr;
  bool* in_use_ = nullptr;  // the cache's flag when the statement is a cached one
  std::unique_ptr<EngineStatement> owned_;
};

// The texts of one statement on each engine, for the few places where their dialects differ.
struct Dialects {
  std::string_view sqlite, postgresql;
};

// A connection of either engine; `open_connection` picks the engine from the target.
class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  template <typename... Args>
  Statement query(std::string_view sql, const Args&... args) {
    Statement st = prepare(sql);
    int i = 0;
    (st.bind(++i, args), ...);
    return st;
  }
  template <typename... Args>
  Statement query(const Dialects& sql, const Args&... args) {
    return query(engine() == Engine::kSqlite ? sql.sqlite : sql.postgresql, args...);
  }
  // Runs one or more statements without parameters (schema only).
  virtual void exec(const std::string& sql) = 0;
  // Rows changed by the last write.
  virtual std::int64_t changes() const = 0;
  // False once a failure has rolled back the open transaction (or none was open).
  virtual bool in_transaction() const = 0;
  virtual Engine engine() const = 0;
  // Starts a transaction: a write one, or a read one that gives several queries one snapshot.
  virtual void begin(bool write) = 0;
  std::size_t cached_statements() const { return cache_.size(); }

 protected:
  Connection() = default;
  virtual std::unique_ptr<EngineStatement> compile(std::string_view sql) = 0;
  // For an engine's destructor: the statements go before the connection they belong to.
  void drop_statements() { cache_.clear(); }

 private:
  // Each SQL text is prepared once; a text already in use (a statement still stepping while the
  // same text is asked for again) gets a statement of its own.
  Statement prepare(std::string_view sql);

  struct Cached {
    std::unique_ptr<EngineStatement> stmt;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Queries are fixed texts in the code, so this stays small; the bound keeps a mistake so.
  static constexpr std::size_t kMaxCached = 128;

  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// A SQLite file (created when missing) or a PostgreSQL URL; throws DbError when it cannot.
std::unique_ptr<Connection> open_connection(const std::string& target);

// A write transaction on SQLite takes the write lock up front (BEGIN IMMEDIATE), so a database
// busy with another process waits in the busy handler instead of failing on a read-to-write
// upgrade. A read transaction gives several queries one snapshot (on PostgreSQL, repeatable read).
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
  explicit ConnectionPool(std::string target) : target_(std::move(target)) {}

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
  const std::string& path() const { return target_; }

 private:
  void release(std::unique_ptr<Connection> c);

  std::string target_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> free_;
};

// The one connection of this process that writes. Callers on any thread hand it work and wait
// for the result. Work queued meanwhile is committed together in one transaction (each piece in a
// savepoint of its own, so one that fails takes none of the others with it): many writers share a
// commit instead of queueing for the database's write lock one by one. Work that loses to another
// process's transaction (DbError::conflict) is done again after its batch, alone.
class Writer {
 public:
  explicit Writer(const std::string& target);
  ~Writer();  // after the queued work is done
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs `work` on the writing connection inside a write transaction; returns its result once
  // that is committed, or throws what it threw. `work` may run more than once (a batch that fails
  // to commit is run again piece by piece, a conflict is retried), so its only effects are on the
  // database and its result.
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
  // Tries of a piece that keeps losing to concurrent transactions.
  static constexpr int kMaxAttempts = 5;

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

  std::unique_ptr<Connection> connection_;
  std::mutex mutex_;  // guards the two fields below
  std::vector<Job*> queue_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace norvane::server
