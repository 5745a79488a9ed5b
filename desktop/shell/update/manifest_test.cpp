/*
 * Table tests for the manifest code: marker substitution in both spellings, the target keys, and
 * the whole path from body text to decision through outcome, which flattens each result to one
 * comparable string. kHere describes an x86_64 machine running 0.1.0, so every version and
 * platform key in the cases is judged against it.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "update/texts.h"

namespace norvane::update {
namespace {

const TargetInfo kHere{"0.1.0", "linux", "x86_64", "tar"};

TEST(Manifest, SubstitutesMarkersInBothSpellings) {
  EXPECT_EQ(substitute_markers("https://u.example/{{target}}/{{arch}}/{{current_version}}/"
                               "{{bundle_type}}/latest.json",
                               kHere),
            "https://u.example/linux/x86_64/0.1.0/tar/latest.json");
  // Upper- and lower-case encoded markers are replaced within one URL.
  EXPECT_EQ(
      substitute_markers("https://u.example/%7B%7Barch%7D%7D?v=%7b%7bcurrent_version%7d%7d", kHere),
      "https://u.example/x86_64?v=0.1.0");
  EXPECT_EQ(substitute_markers("https://u.example/latest.json", kHere),
            "https://u.example/latest.json");
  EXPECT_EQ(target_keys(kHere),
            std::make_pair(std::string("linux-x86_64-tar"), std::string("linux-x86_64")));
}

// Parses and evaluates a manifest; "null" for no update, the chosen URL, or "error: …".
std::string outcome(const char* body) {
  auto m = parse_manifest(body);
  if (!m) return "error: " + m.error();
  // Against kHere the current version is 0.1.0 and the keys tried are linux-x86_64-tar, then
  // linux-x86_64.
  auto r = choose_release(m.value(), kHere);
  if (!r) return "error: " + r.error();
  if (!r.value()) return "null";
  // Version and URL together show which download was picked.
  return r.value()->version + " " + r.value()->download.url;
}

TEST(Manifest, DecidesWhetherAndWhatToDownload) {
  // Every malformed body maps to the same kNoValidRelease text, so these cases cannot tell which
  // check refused them.
  const std::string invalid = std::string("error: ") + kNoValidRelease;
  struct Case {
    const char* body;
    std::string want;
  };
  // The first three are not newer than 0.1.0: equal, older, and a prerelease of the current
  // version.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"version":"0.1.0","platforms":{"linux-x86_64":{"url":"a","signature":"s"}}})",
            "null"},
           {R"({"version":"0.0.9","platforms":{"linux-x86_64":{"url":"a","signature":"s"}}})",
            "null"},
           {R"({"version":"0.1.0-rc.1","url":"a","signature":"s"})", "null"},
           {R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"a","signature":"s"}}})",
            "0.2.0 a"},
           {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"plain","signature":"s"},
                "linux-x86_64-tar":{"url":"tar","signature":"s"}}})",
            "0.2.0 tar"},
           {R"({"version":"0.2.0","url":"top","signature":"s","notes":"n","pub_date":null})",
            "0.2.0 top"},
           // An older release needs no entry for this machine; a newer one does.
           {R"({"version":"0.0.1","platforms":{"linux-aarch64":{"url":"a","signature":"s"}}})",
            "null"},
           {R"({"version":"0.2.0","platforms":{"linux-aarch64":{"url":"a","signature":"s"}}})",
            "error: The release has no download for linux-x86_64-tar or linux-x86_64"},
           {R"({"version":"0.2.0","platforms":{}})",
            "error: The release has no download for linux-x86_64-tar or linux-x86_64"},
           // Not a manifest at all.
           {"", invalid},
           {"[]", invalid},
           {"<html>", invalid},
           {R"({"platforms":{"linux-x86_64":{"url":"a","signature":"s"}}})", invalid},
           {R"({"version":"latest","url":"a","signature":"s"})", invalid},
           {R"({"version":2,"url":"a","signature":"s"})", invalid},
           {R"({"version":"0.2.0"})", invalid},
           {R"({"version":"0.2.0","url":"a"})", invalid},
           {R"({"version":"0.2.0","url":"a","signature":"s","notes":5})", invalid},
           {R"({"version":"0.2.0","platforms":[]})", invalid},
           {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"a"}}})", invalid},
       })
    EXPECT_EQ(outcome(c.body), c.want) << c.body;
}

TEST(Manifest, KeepsNotesDateAndTheWholeDocument) {
  // The extra member has no field in Manifest; it must survive through raw into the Release.
  auto m = parse_manifest(
      R"({"version":"v1.2.3","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z","url":"u",)"
      R"("signature":"s","extra":{"k":1}})");
  ASSERT_TRUE(m);
  auto r = choose_release(m.value(), kHere);
  ASSERT_TRUE(r && r.value());
  // The leading v is dropped from the release version.
  EXPECT_EQ(r.value()->version, "1.2.3");
  EXPECT_EQ(r.value()->notes, "Fixes");
  EXPECT_EQ(r.value()->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.value()->raw["extra"]["k"], 1);
  EXPECT_EQ(r.value()->download.signature, "s");
}

}  // namespace
}  // namespace norvane::update
