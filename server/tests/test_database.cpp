/*
 * Sets up each test's database and removes it afterwards. A new temporary folder is always made
 * first. Without the PostgreSQL variable, the target is an SQLite file path inside that folder.
 * With it, a database with a random name is created on that server, and its URL becomes the
 * target. The destructor drops that database and removes the folder.
 */
#include "test_database.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "db.h"

namespace norvane::server::testing {
namespace {

// `url` with its database name replaced by `name`.
std::string with_database(const std::string& url, const std::string& name) {
  const std::size_t path = url.find('/', url.find("://") + 3);
  // A URL with no path gets the name appended as one.
  if (path == std::string::npos) return url + "/" + name;
  const std::size_t end = std::min(url.find_first_of("?#", path), url.size());
  return url.substr(0, path + 1) + name + url.substr(end);
}

}  // namespace

TestDatabase::TestDatabase(const std::string& file) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-db-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const char* server = std::getenv("NORVANE_TEST_POSTGRESQL");
  if (!server || !*server) {
    target_ = this->file(file);
    return;
  }
  admin_ = server;
  std::random_device random;
  // Two random draws make the name digits-only after "test_", so it works as an unquoted
  // identifier in the SQL below.
  name_ = "test_" + std::to_string(random()) + std::to_string(random());
  open_connection(admin_)->exec("CREATE DATABASE " + name_);
  target_ = with_database(admin_, name_);
}

TestDatabase::~TestDatabase() {
  if (postgresql()) {
    try {
      // FORCE ends any connections still open; errors are swallowed so the destructor never
      // throws.
      open_connection(admin_)->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const DbError&) {
    }
  }
  // Runs on both engines, since a folder is made in every case.
  std::filesystem::remove_all(dir_);
}

int TestDatabase::drop_connections() {
  if (!postgresql()) return 0;
  auto c = open_connection(admin_);
  auto st = c->query(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = ?", name_);
  st.step();
  return static_cast<int>(st.integer(0));
}

}  // namespace norvane::server::testing
