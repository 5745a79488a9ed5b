// The SQLite layer on a temporary database: cached statements, and the single writer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db.h"

namespace norvane::server {
namespace {

class DbTest : public ::testing::Test {
 protected:
  DbTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-db-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = (dir_ / "test.db").string();
    open_connection(path_)->exec("CREATE TABLE items(name TEXT PRIMARY KEY, note TEXT)");
  }
  ~DbTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(DbTest, StatementsArePreparedOncePerTextAndComeBackClean) {
  auto connection = open_connection(path_);
  Connection& c = *connection;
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

// Holds the writer busy until every piece is queued behind it, so they run as one batch; returns
// each piece's error text, "" for success.
std::vector<std::string> one_batch(Writer& w,
                                   const std::vector<std::function<void(Connection&)>>& pieces) {
  std::vector<std::string> errors(pieces.size());
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    w.run([&](Connection&) {
      holding = true;
      while (w.waiting() < pieces.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pieces.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        w.run(pieces[i]);
      } catch (const DbError& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  holder.join();
  return errors;
}

std::string names(Connection& c) {
  std::string out;
  for (auto st = c.query("SELECT name FROM items ORDER BY name"); st.step();)
    out += st.text(0) + " ";
  return out;
}

TEST_F(DbTest, QueuedWritesCommitTogetherAndEachFailsAlone) {
  Writer w(path_);
  auto connection = open_connection(path_);
  Connection& reader = *connection;
  auto insert = [](std::string name) {
    return [name](Connection& c) { c.query("INSERT INTO items(name) VALUES(?)", name).run(); };
  };
  EXPECT_EQ(w.run([](Connection& c) {
    c.query("INSERT INTO items(name) VALUES('a')").run();
    return c.changes();
  }),
            1);

  // A piece that breaks a constraint fails alone; what it wrote before that is undone.
  auto errors = one_batch(w, {insert("b"),
                              [](Connection& c) {
                                c.query("INSERT INTO items(name) VALUES('half')").run();
                                c.query("INSERT INTO items(name) VALUES('a')").run();
                              },
                              insert("c")});
  EXPECT_EQ(errors[0], "");
  EXPECT_NE(errors[1].find("UNIQUE"), std::string::npos) << errors[1];
  EXPECT_EQ(errors[2], "");
  EXPECT_EQ(names(reader), "a b c ");

  // A piece that ends the whole transaction: the others are done again one by one.
  errors = one_batch(w, {insert("d"),
                         [](Connection& c) {
                           c.query("ROLLBACK").run();
                           throw DbError("gone");
                         },
                         insert("e")});
  EXPECT_EQ(errors, (std::vector<std::string>{"", "gone", ""}));
  EXPECT_EQ(names(reader), "a b c d e ");
}

}  // namespace
}  // namespace norvane::server
