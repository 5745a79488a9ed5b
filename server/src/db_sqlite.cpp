// The SQLite engine: a file in WAL mode, its statements prepared to persist.

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "db_engines.h"

namespace norvane::server {
namespace {

// Inside the server one connection writes, so the write lock is waited for only while another
// process holds it (a `user add` beside a running server). SQLite's own busy wait sleeps in
// growing steps up to 100 ms; retry every millisecond instead, for up to 10 s.
int retry_busy(void*, int attempts) {
  // SQLite passes the number of earlier calls for this wait, starting at 0. Returning 0 ends the
  // wait and the statement fails with SQLITE_BUSY, so 10000 tries of about 1 ms each give roughly
  // the 10 s limit.
  if (attempts >= 10000) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// A null handle means sqlite3 had no connection to report on, so there is no message to fetch from
// it.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class SqliteStatement final : public EngineStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // db_ is not owned, so the connection must outlive every statement it compiled.
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }

  void bind(int index, std::int64_t value) override {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  }
  void bind(int index, std::string_view value) override {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view's buffer may be released right
    // after the call.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
      fail(db_, "bind");
    }
  }
  void bind_null(int index) override {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  }
  // Returns true for each row and false once done. Any other code is thrown, including SQLITE_BUSY
  // after retry_busy gives up.
  bool step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  std::int64_t integer(int col) const override { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const override {
    // column_text is read before column_bytes, so the length counts the text form of the value. A
    // NULL column yields an empty string; use is_null to tell the two apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  bool is_null(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  void reset() override {
    sqlite3_reset(stmt_);  // repeats the last step's error, which was already thrown
    // Clearing the bindings makes every parameter NULL again, so a reused statement carries no
    // value over from its last run.
    sqlite3_clear_bindings(stmt_);
  }

 private:
  // Not owned; used only to fetch error messages.
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(const std::string& path) {
    // With NOMUTEX SQLite does not serialize calls on this handle, so one thread at a time must
    // use the connection.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      // sqlite3_open_v2 may hand back a handle even when it fails; that handle still has to be
      // closed.
      sqlite3_close(db_);
      throw DbError("open " + path + ": " + msg);
    }
    sqlite3_busy_handler(db_, retry_busy, nullptr);
    // foreign_keys is a per-connection setting, so it has to be set on every open rather than once
    // per file.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  }
  ~SqliteConnection() override {
    // Statements are dropped before the handle they were compiled on is closed.
    drop_statements();
    sqlite3_close(db_);
  }

  void exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw DbError("exec: " + msg);
    }
  }
  std::int64_t changes() const override { return sqlite3_changes64(db_); }
  // Autocommit is off exactly while a BEGIN is open on this connection.
  bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  Engine engine() const override { return Engine::kSqlite; }
  // BEGIN IMMEDIATE takes the write lock at once, so a writer waits in retry_busy at BEGIN. A
  // plain BEGIN is deferred and takes locks only as the transaction reads or writes.
  void begin(bool write) override { query(write ? "BEGIN IMMEDIATE" : "BEGIN").run(); }

 protected:
  std::unique_ptr<EngineStatement> compile(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view needs no terminating NUL. With a null tail pointer only
    // the first statement in sql is compiled.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK) {
      fail(db_, "prepare");
    }
    return std::make_unique<SqliteStatement>(db_, stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteConnection>(path);
}

}  // namespace norvane::server
