// The SQLite layer on a temporary database: cached statements, and the single writer.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "test_database.h"

namespace norvane::server {
namespace {

class DbTest : public ::testing::Test {
 protected:
  DbTest() { open_connection(path_)->exec("CREATE TABLE items(name TEXT PRIMARY KEY, note TEXT)"); }

  testing::TestDatabase db_;
  const std::string& path_ = db_.target();
};

std::string names(Connection& c) {
  std::string out;
  for (auto st = c.query("SELECT name FROM items ORDER BY name"); st.step();)
    out += st.text(0) + " ";
  return out;
}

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

TEST_F(DbTest, NumberedParametersQuotedMarksAndTruthValues) {
  auto connection = open_connection(path_);
  Connection& c = *connection;
  c.query("INSERT INTO items(name, note) VALUES(?, ?)", "a", "x").run();
  auto st = c.query(
      "SELECT name, 'it''s ?1 or ?', note IS NOT NULL FROM items WHERE note = ?2 AND name = ?1",
      "a", "x");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "a");
  EXPECT_EQ(st.text(1), "it's ?1 or ?");
  EXPECT_EQ(st.integer(2), 1);
  EXPECT_FALSE(st.step());
}

// Another server's writer took the row first: the piece runs again and sees it.
TEST_F(DbTest, WorkThatLosesToAnotherWriterRunsAgain) {
  Writer first(path_), second(path_);
  std::atomic<bool> inserted{false}, release{false};
  std::thread holder([&] {
    first.run([&](Connection& c) {
      c.query("INSERT INTO items(name) VALUES('x')").run();
      inserted = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!inserted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<int> runs{0};
  std::string outcome;
  std::thread taker([&] {
    outcome = second.run([&](Connection& c) -> std::string {
      ++runs;
      if (c.query("SELECT 1 FROM items WHERE name = 'x'").step()) return "seen";
      c.query("INSERT INTO items(name) VALUES('x')").run();
      return "inserted";
    });
  });
  // Either way (waiting on the row, or on the write lock) the second ends after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release = true;
  holder.join();
  taker.join();
  EXPECT_EQ(outcome, "seen") << "runs: " << runs;
  auto connection = open_connection(path_);
  EXPECT_EQ(names(*connection), "x ");
}

// The database ended every session (a restart, an operator's kill): the next use opens a new one,
// while a transaction that was open fails instead of going on without it.
TEST_F(DbTest, ALostConnectionIsOpenedAgainOnItsNextUse) {
  Writer w(path_);
  auto connection = open_connection(path_);
  Connection& c = *connection;
  c.query("INSERT INTO items(name) VALUES('a')").run();
  w.run([](Connection& c) { c.query("INSERT INTO items(name) VALUES('b')").run(); });

  {
    Transaction tx(c, Transaction::kRead);
    EXPECT_EQ(names(c), "a b ");
    const int dropped = db_.drop_connections();
    if (dropped > 0) {
      EXPECT_GE(dropped, 2);
      EXPECT_THROW(names(c), DbError);
    }
  }
  EXPECT_EQ(names(c), "a b ");
  w.run([](Connection& c) { c.query("INSERT INTO items(name) VALUES('c')").run(); });
  EXPECT_EQ(names(c), "a b c ");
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
  std::string lower = errors[1];
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("unique"), std::string::npos) << errors[1];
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
