// The PostgreSQL engine through libpq: each text prepared once per connection (PQprepare) and
// run with its values as text parameters. A connection found lost while no transaction was open
// is opened again and the command sent once more, so a database restart or a killed backend
// costs no request beyond the ones that were inside a transaction at that moment.

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "db_engines.h"

namespace norvane::server {
namespace {

constexpr Oid kBoolOid = 16;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// libpq's messages span lines; a log line wants one.
std::string one_line(const char* text) {
  std::string out = text ? text : "unknown error";
  for (char& ch : out) {
    if (ch == '\n' || ch == '\t') ch = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Only the primary message: the detail may quote a row's values.
DbError result_error(const char* what, const PGresult* r, PGconn* conn) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // Serialization failure, deadlock, a key another transaction took first.
  const bool conflict =
      state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0 ||
                std::strcmp(state, "23505") == 0);
  return DbError(std::string(what) + ": " + one_line(primary ? primary : PQerrorMessage(conn)),
                 conflict);
}

// `?` and `?N` as `$N`; a bare `?` takes the number after the highest so far, as SQLite numbers
// them. Quoted text is left alone. `count` gets the highest number.
std::string numbered_parameters(std::string_view sql, int& count) {
  std::string out;
  count = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (quote || ch == '\'' || ch == '"') {
      if (!quote) {
        quote = ch;
      } else if (ch == quote) {
        quote = 0;
      }
      out += ch;
      continue;
    }
    if (ch != '?') {
      out += ch;
      continue;
    }
    std::size_t j = i + 1;
    int n = 0;
    while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) {
      n = n * 10 + (sql[j++] - '0');
    }
    if (j == i + 1) n = count + 1;
    count = std::max(count, n);
    out += '$' + std::to_string(n);
    i = j - 1;
  }
  return out;
}

class PgConnection;

class PgStatement final : public EngineStatement {
 public:
  PgStatement(PgConnection& c, std::string name, int params)
      : c_(c), name_(std::move(name)), values_(static_cast<std::size_t>(params)) {}

  void bind(int index, std::int64_t value) override { slot(index) = std::to_string(value); }
  void bind(int index, std::string_view value) override { slot(index) = std::string(value); }
  void bind_null(int index) override { slot(index).reset(); }
  bool step() override;
  std::int64_t integer(int col) const override {
    if (is_null(col)) return 0;
    const char* v = PQgetvalue(result_.get(), row_, col);
    if (PQftype(result_.get(), col) == kBoolOid) return v[0] == 't' ? 1 : 0;
    return std::strtoll(v, nullptr, 10);
  }
  std::string text(int col) const override {
    return std::string(PQgetvalue(result_.get(), row_, col),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row_, col)));
  }
  bool is_null(int col) const override { return PQgetisnull(result_.get(), row_, col) != 0; }
  void reset() override {
    result_.reset();
    for (auto& v : values_) v.reset();
  }

 private:
  std::optional<std::string>& slot(int index) {
    if (index < 1 || static_cast<std::size_t>(index) > values_.size()) {
      throw DbError("bind: no parameter " + std::to_string(index));
    }
    return values_[static_cast<std::size_t>(index - 1)];
  }

  PgConnection& c_;
  std::string name_;
  std::vector<std::optional<std::string>> values_;
  Result result_;
  int row_ = -1;
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& url) {
    // The URL's own settings win over these (they come after them).
    const char* keys[] = {"connect_timeout", "fallback_application_name", "client_encoding",
                          "dbname", nullptr};
    const char* values[] = {"10", "norvane-server", "UTF8", url.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = conn_ ? one_line(PQerrorMessage(conn_)) : "out of memory";
      PQfinish(conn_);
      throw DbError("cannot connect to the database: " + msg);
    }
    quiet();
  }
  ~PgConnection() override {
    drop_statements();
    PQfinish(conn_);
  }

  void exec(const std::string& sql) override {
    run("exec", [&] { return PQexec(conn_, sql.c_str()); });
  }
  std::int64_t changes() const override { return changes_; }
  bool in_transaction() const override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    const auto t = PQtransactionStatus(conn_);
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
  }
  Engine engine() const override { return Engine::kPostgresql; }
  void begin(bool write) override {
    query(write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").run();
  }

  // Runs `command` and returns its result, or throws. A connection that turns out lost while no
  // transaction was open is opened again and the command sent once more: outside a transaction
  // the store only reads (or begins one).
  Result run(const char* what, const std::function<PGresult*()>& command) {
    for (int attempt = 0;; ++attempt) {
      const bool idle =
          PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE;
      if (PQstatus(conn_) != CONNECTION_OK) reconnect();
      Result r(command());
      const auto status = PQresultStatus(r.get());
      if (r && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
        // Writes only, as SQLite counts them (PostgreSQL also counts a SELECT's rows).
        const std::string_view tag = PQcmdStatus(r.get());
        if (tag.starts_with("INSERT") || tag.starts_with("UPDATE") || tag.starts_with("DELETE")) {
          changes_ = std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
        }
        return r;
      }
      if (attempt == 0 && idle && PQstatus(conn_) != CONNECTION_OK) continue;
      throw result_error(what, r.get(), conn_);
    }
  }

  // Runs the prepared statement `name` (preparing it on this session first when needed).
  PGresult* execute(const std::string& name, const std::vector<std::optional<std::string>>& v) {
    if (!prepared_.contains(name)) {
      Result r(PQprepare(conn_, name.c_str(), texts_.at(name).c_str(), 0, nullptr));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return r.release();
      prepared_.insert(name);
    }
    std::vector<const char*> values;
    for (const auto& one : v) values.push_back(one ? one->c_str() : nullptr);
    return PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                          nullptr, nullptr, 0);
  }

 protected:
  std::unique_ptr<EngineStatement> compile(std::string_view sql) override {
    int params = 0;
    std::string text = numbered_parameters(sql, params);
    auto found = names_.find(text);
    if (found == names_.end()) {
      std::string name = "s" + std::to_string(names_.size());
      texts_[name] = text;
      found = names_.emplace(std::move(text), std::move(name)).first;
    }
    return std::make_unique<PgStatement>(*this, found->second, params);
  }

 private:
  // Notices ("already exists, skipping") are not the log's business.
  void quiet() {
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }

  void reconnect() {
    prepared_.clear();  // a new session has none of the old one's statements
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      throw DbError("cannot connect to the database: " + one_line(PQerrorMessage(conn_)));
    }
    quiet();
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> names_;  // statement text -> its name
  std::unordered_map<std::string, std::string> texts_;  // name -> text
  std::unordered_set<std::string> prepared_;            // names prepared on this session
  std::int64_t changes_ = 0;
};

bool PgStatement::step() {
  if (!result_) {
    result_ = c_.run("step", [this] { return c_.execute(name_, values_); });
    row_ = -1;
  }
  return ++row_ < PQntuples(result_.get());
}

}  // namespace

std::unique_ptr<Connection> open_postgresql(const std::string& url) {
  return std::make_unique<PgConnection>(url);
}

}  // namespace norvane::server
