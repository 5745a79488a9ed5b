// The server's store when the disk fills while it writes turns. Without mount rights a small
// file system cannot be made here, so the file size limit stands in for it: with SIGXFSZ ignored,
// a write past RLIMIT_FSIZE fails with EFBIG much as one on a full disk fails with ENOSPC.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store.h"

namespace norvane::server {
namespace {

namespace fs = std::filesystem;

uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "open failed";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST(DiskFull, TurnWritesFailCleanlyAndNoAcknowledgedTurnIsLost) {
  const fs::path dir =
      fs::temp_directory_path() / ("norvane-disk-full-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "norvane.db").string();
  std::vector<std::string> acknowledged;
  std::string session_id;
  std::int64_t user_id = 0;
  std::vector<std::string> failures;
  {
    Store store(db);
    const auto user = store.add_user("ada", "not-a-real-hash", 1000);
    ASSERT_TRUE(user);
    user_id = user->id;
    const auto started = store.start_session(user_id, std::nullopt, "transcription", false, 1000);
    ASSERT_TRUE(started);
    session_id = started->session.id;

    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit tight{size_or_zero(db) + size_or_zero(db + "-wal") + 64 * 1024, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // Turns alternate roles so none merges into the one before; each carries 2 KB of text.
    for (int i = 0; i < 400 && failures.size() < 5; ++i) {
      const TurnInput in{i % 2 ? "candidate" : "interviewer",
                         "turn " + std::to_string(i) + " " + std::string(2048, 'a' + i % 26),
                         2000 + i * 10};
      TurnOutcome out;
      try {
        if (store.add_turn(user_id, session_id, in, 2000 + i * 10, out) == Found::kYes)
          acknowledged.push_back(in.text);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, old_handler);

    // The limit was reached, each failure says why, and writing works again once there is room.
    ASSERT_FALSE(failures.empty()) << "the size limit never bit";
    for (const auto& f : failures) EXPECT_FALSE(f.empty());
    TurnOutcome out;
    EXPECT_EQ(store.add_turn(user_id, session_id,
                             {"interviewer", "after the disk had room", 9'000'000}, 9'000'000, out),
              Found::kYes);
    acknowledged.push_back("after the disk had room");
  }
  EXPECT_GT(acknowledged.size(), 1u);

  // A fresh open sees every acknowledged turn, in order, and an intact database.
  Store reopened(db);
  // A turn whose neighbour failed may have merged into the one before (same role, within the
  // merge window), so each acknowledged text is looked for in order in the stored texts.
  std::string stored;
  for (const auto& t : reopened.recent_turns(session_id, 10'000)) stored += t.text + "\n";
  size_t at = 0;
  for (const auto& text : acknowledged) {
    const auto found = stored.find(text, at);
    ASSERT_NE(found, std::string::npos) << "lost: " << text.substr(0, 12);
    at = found + text.size();
  }
  EXPECT_EQ(integrity(db), "ok");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvane::server
