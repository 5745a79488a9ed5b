#pragma once
// The database of one test, on the engine the test run was given: a file in a temporary folder,
// or, when NORVANE_TEST_POSTGRESQL names a PostgreSQL server (tests/harness/with-postgresql), a
// new database there, dropped at the end. Either way the test gets a temporary folder of its own.

#include <string>

namespace norvane::server::testing {

class TestDatabase {
 public:
  // `file`: the SQLite file's name in the folder (it may name a folder to be made first).
  explicit TestDatabase(const std::string& file = "norvane.db");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // What `--db` and Store take: the file's path or the database's URL.
  const std::string& target() const { return target_; }
  bool postgresql() const { return !name_.empty(); }
  // A path in the test's temporary folder.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }
  // Ends every session on the database, as a database restart does to its clients; returns how
  // many there were (nothing to end on SQLite).
  int drop_connections();

 private:
  std::string dir_, admin_, name_, target_;
};

}  // namespace norvane::server::testing
