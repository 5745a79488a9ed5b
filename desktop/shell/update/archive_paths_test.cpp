/*
 * Table tests of the path rules. They cover accepted entries with their normalised form, refused
 * entries, and link targets that pass or fail with the "leaves the install directory" message.
 */
#include "update/archive_paths.h"

#include <gtest/gtest.h>

namespace norvane::update {
namespace {

TEST(ArchivePaths, KeepsEntriesInsideTheRoot) {
  struct Case {
    const char* path;
    const char* want;  // normalised path, or null when refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"bin/norvane", "bin/norvane"},
           {"./bin/norvane", "bin/norvane"},
           {"./", ""},
           {".", ""},
           {"share//applications/./x.desktop", "share/applications/x.desktop"},
           {"bin/", "bin"},
           {"a..b/c..", "a..b/c.."},  // dots inside a name are ordinary
           {"", nullptr},
           {"/etc/passwd", nullptr},
           {"../evil", nullptr},
           {"./../evil", nullptr},
           {"bin/../../evil", nullptr},
           {"bin/..", nullptr},
       }) {
    auto r = safe_entry_path(c.path);
    if (c.want) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r.value(), c.want);
    } else {
      EXPECT_FALSE(r) << c.path;
    }
  }
}

TEST(ArchivePaths, LinksPointOnlyDownwards) {
  // "." normalises to nothing yet is accepted, because only an empty raw target is refused as
  // empty.
  for (const char* ok : {"norvane", "lib/libx.so.1", "./x", "."})
    EXPECT_TRUE(check_link_target(ok)) << ok;
  // Every refused target, the empty and absolute ones included, gives the same message.
  for (const char* bad : {"", "/etc/passwd", "..", "../bin/norvane", "a/../../b", "a/.."}) {
    auto s = check_link_target(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().find("leaves the install directory"), std::string::npos);
  }
}

}  // namespace
}  // namespace norvane::update
