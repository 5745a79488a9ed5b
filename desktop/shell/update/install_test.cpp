/*
 * Tests install_archive end to end on a real temporary directory. The fixture lays out a 0.1.0
 * install tree, marker included, with mode 0750, and each test installs a generated archive over
 * it. Success is judged by file contents, link resolution, the executable bit, the kept directory
 * mode and a parent directory with nothing beside the install. Failures are judged by the error
 * text and by an unchanged tree snapshot.
 */
#include "update/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/testing/tar_writer.h"
#include "update/testing/test_support.h"
#include "update/texts.h"

namespace norvane::update {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using E = TarEntry;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only files and directories of the template are created; link entries are skipped, as the
    // installed copy needs no links here.
    for (const auto& e : install_tree("0.1.0")) {
      if (e.kind == E::kFile) write_file(installed / e.path, e.content);
      if (e.kind == E::kDir) fs::create_directories(installed / e.path);
    }
    ::chmod(installed.c_str(), 0750);
  }

  // One name per line, so a leftover staging directory or old tree shows up as an extra line in
  // the expected string.
  std::string parent_listing() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir.path))
      out += e.path().filename().string() + "\n";
    return out;
  }

  TempDir dir;
  fs::path installed = dir.path / "norvane";
};

TEST_F(Install, SwapsTheDirectoryForTheArchiveTree) {
  auto tree = install_tree("0.2.0");
  tree.push_back({E::kFile, "share/norvane/notes.txt", "new", 0644});
  // The hard link checks that place_entry's rewritten target points at the new tree's bin/norvane
  // after the swap.
  tree.push_back({E::kHardlink, "bin/norvane-again", "bin/norvane", 0755});
  auto s = install_archive(make_tar_gz(tree), installed);
  ASSERT_TRUE(s) << s.error();

  EXPECT_EQ(read_file(installed / "bin/norvane"), "norvane 0.2.0\n");
  EXPECT_EQ(read_file(installed / "bin/norvane-again"), "norvane 0.2.0\n");
  EXPECT_EQ(read_file(installed / "share/norvane/notes.txt"), "new");
  EXPECT_EQ(fs::read_symlink(installed / "bin/norvane-current"), "norvane");
  EXPECT_TRUE(::access((installed / "bin/norvane").c_str(), X_OK) == 0);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the directory keeps its permissions";
  EXPECT_EQ(parent_listing(), "norvane\n") << "the old tree and the staging area are gone";
}

TEST_F(Install, RefusesHostileOrBrokenArchivesAndChangesNothing) {
  struct Case {
    const char* name;
    std::vector<E> extra;
    std::string want;  // part of the error
  };
  // Each case adds its entries to an otherwise valid 0.2.0 tree, so the expected text shows the
  // refusal came from that entry and not from a missing file.
  const std::vector<Case> cases = {
      {"dot-dot entry", {{E::kFile, "../escaped", "x"}}, "leaves the install directory"},
      {"dot-dot inside", {{E::kFile, "bin/../../escaped", "x"}}, "leaves the install directory"},
      {"absolute entry", {{E::kFile, "/tmp/norvane-escaped", "x"}}, "absolute path"},
      {"absolute symlink", {{E::kSymlink, "bin/etc", "/etc"}}, "leaves the install directory"},
      {"escaping symlink",
       {{E::kSymlink, "bin/up", "../../escaped"}},
       "leaves the install directory"},
      {"escaping hard link",
       {{E::kHardlink, "bin/passwd", "../escaped"}},
       "leaves the install directory"},
      {"write through a link",
       {{E::kSymlink, "share/x", "norvane"}, {E::kFile, "share/x/marker-overwrite", "x"}},
       "symlink"},
      {"special file", {{E::kFifo, "bin/pipe", ""}}, "not a file, a directory or a link"},
  };
  // Taken once: the cases run in turn against the same directory, and every one must leave it
  // exactly as before.
  const std::string before = tree_snapshot(installed);
  for (const auto& c : cases) {
    auto tree = install_tree("0.2.0");
    tree.insert(tree.end(), c.extra.begin(), c.extra.end());
    auto s = install_archive(make_tar_gz(tree), installed);
    ASSERT_FALSE(s) << c.name;
    // Every refusal is reported as an unpack failure, whichever check produced it.
    EXPECT_EQ(s.error().rfind("Could not unpack the update: ", 0), 0u) << s.error();
    EXPECT_NE(s.error().find(c.want), std::string::npos) << c.name << ": " << s.error();
    EXPECT_EQ(tree_snapshot(installed), before) << c.name;
    EXPECT_EQ(parent_listing(), "norvane\n") << c.name;
    // Checked after every case: no entry may have been written outside the destination before the
    // refusal.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/norvane-escaped"))) << c.name;
  }

  // Not an install directory, not an archive, a cut-off archive.
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> broken = {
      {make_tar_gz({{E::kFile, "README", "x"}}), "does not hold an install directory"},
      {bytes_of("plain text, not gzip"), "Could not unpack the update: "},
  };
  // Half a gzip stream makes the reader fail partway, after some entries may already sit in
  // staging.
  auto whole = make_tar_gz(install_tree("0.2.0"));
  broken.push_back({std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2),
                    "Could not unpack the update: "});
  for (const auto& [bytes, want] : broken) {
    auto s = install_archive(bytes, installed);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(want), std::string::npos) << s.error();
    EXPECT_EQ(tree_snapshot(installed), before);
    EXPECT_EQ(parent_listing(), "norvane\n");
  }
}

TEST_F(Install, LeavesAPackageManagedCopyAlone) {
  // Without the marker the copy counts as package managed, so the install must refuse before
  // touching anything.
  fs::remove(installed / kSelfUpdateMarker);
  const std::string before = tree_snapshot(installed);
  auto s = install_archive(make_tar_gz(install_tree("0.2.0")), installed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kNotSelfUpdating);
  EXPECT_EQ(tree_snapshot(installed), before);
}

}  // namespace
}  // namespace norvane::update
