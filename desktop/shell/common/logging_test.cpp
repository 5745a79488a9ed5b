/*
 * Tests install_logging against real files in a fresh temporary folder: the log folder must end up
 * 0700 and the file 0600 whether they are new or were left open, earlier lines must stay, and
 * links or another user's folder must be refused without touching what they point to. Each call
 * goes through install_and_log, so the previous default logger is restored and no test keeps
 * another's sinks.
 */
#include "common/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link reports its own mode and not its target's; 0 when the path is missing.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// install_logging with the usual umask; the previous default logger is back afterwards.
Status install_and_log(const fs::path& file, const char* record) {
  const auto previous = spdlog::default_logger();
  // With umask 022 new folders would come out 0755, so the 0700 and 0600 checks show that
  // install_logging sets the modes itself.
  const mode_t mask = ::umask(022);
  auto s = install_logging(file);
  ::umask(mask);
  // Written only after success, so the refusing cases cannot put a record into the link's target.
  if (s) spdlog::info("{}", record);
  spdlog::set_default_logger(previous);
  return s;
}

TEST(Logging, FolderAndFileAreForThisUserOnly) {
  // A first start, and one after a version that left the folder 0755 and the file 0644.
  for (const bool left_open : {false, true}) {
    TempDir dir;
    const auto file = dir.path / "state/com.norvane.app/logs/Norvane.log";
    if (left_open) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "earlier line\n";
      ::chmod(file.parent_path().c_str(), 0755);
      ::chmod(file.c_str(), 0644);
    }
    auto s = install_and_log(file, "a record");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(mode_of(file.parent_path()), 0700u) << left_open;
    EXPECT_EQ(mode_of(file), 0600u) << left_open;
    const auto text = read_file(file);
    EXPECT_NE(text.find("[info] a record"), std::string::npos) << text;
    // The earlier line survives only in the left-open case, which shows the file is appended to
    // and not truncated.
    EXPECT_EQ(text.find("earlier line") != std::string::npos, left_open) << text;
  }
}

TEST(Logging, RefusesAFolderOrFileSomeoneElseControls) {
  TempDir dir;
  const auto elsewhere = dir.path / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::ofstream(elsewhere / "target") << "kept\n";
  ::chmod((elsewhere / "target").c_str(), 0644);

  const auto linked_file = dir.path / "a/logs/Norvane.log";
  fs::create_directories(linked_file.parent_path());
  fs::create_symlink(elsewhere / "target", linked_file);
  const auto linked_folder = dir.path / "b/logs/Norvane.log";
  fs::create_directories(linked_folder.parent_path().parent_path());
  fs::create_directory_symlink(elsewhere, linked_folder.parent_path());
  std::vector<std::pair<fs::path, std::string>> cases = {
      {linked_file, linked_file.string() + ": a link"},
      {linked_folder, linked_folder.parent_path().string() + ": a link"},
  };
  // Only root can hand a folder to another uid, so this case is added only when running as root.
  if (::geteuid() == 0) {
    const auto foreign = dir.path / "c/logs/Norvane.log";
    fs::create_directories(foreign.parent_path());
    ASSERT_EQ(::chown(foreign.parent_path().c_str(), 65534, 65534), 0);
    cases.push_back(
        {foreign, foreign.parent_path().string() + ": owned by another user (uid 65534)"});
  }
  for (const auto& [file, want] : cases) {
    auto s = install_and_log(file, "must not be written");
    ASSERT_FALSE(s) << file;
    EXPECT_EQ(s.error(), want);
  }
  EXPECT_EQ(read_file(elsewhere / "target"), "kept\n");
  EXPECT_EQ(mode_of(elsewhere / "target"), 0644u);
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

}  // namespace
}  // namespace norvane
