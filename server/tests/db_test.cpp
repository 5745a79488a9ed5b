// The SQLite layer on a temporary database: cached statements, and the single writer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db.h"

namespace norvane::server {
namespace {

class DbTest : public ::testing::Test {
 protected:
  DbTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-db-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = (dir_ / "test.db").string();
    Connection c(path_);
    c.exec("CREATE TABLE items(name TEXT PRIMARY KEY, note TEXT)");
  }
  ~DbTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(DbTest, StatementsArePreparedOncePerTextAndComeBackClean) {
  Connection c(path_);
  for (const char* name : {"a", "b", "c"}) {
    c.query("INSERT INTO items(name, note) VALUES(?, ?)", name, std::string("note ") + name).run();
  }
  EXPECT_EQ(c.cached_statements(), 1u);

  // The same text while the first use still steps: each gets its own rows.
  auto outer = c.query("SELECT name FROM items ORDER BY name");
  std::string seen;
  while (outer.step()) {
    auto inner = c.query("SELECT name FROM items ORDER BY name");
    ASSERT_TRUE(inner.step());
    seen += outer.text(0) + inner.text(0);
  }
  EXPECT_EQ(seen, "aabaca");

  // A failed statement is usable again, and a parameter left unbound is NULL, not the last value.
  EXPECT_THROW(c.query("INSERT INTO items(name, note) VALUES(?, ?)", "a", "again").run(), DbError);
  c.query("INSERT INTO items(name, note) VALUES(?, ?)", "d").run();
  auto note = c.query("SELECT note FROM items WHERE name = ?", "d");
  ASSERT_TRUE(note.step());
  EXPECT_EQ(note.optional_text(0), std::nullopt);
}

}  // namespace
}  // namespace norvane::server
