// The updater against a release host on loopback, with archives signed by Debian's minisign.
#include "update/updater.h"

#include <gtest/gtest.h>

#include "update/bridge_ops.h"
#include "update/testing/release_server.h"
#include "update/testing/tar_writer.h"
#include "update/testing/test_support.h"
#include "update/texts.h"

namespace norvane::update {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Json = nlohmann::ordered_json;
using namespace std::string_literals;

// Each test gets a fresh temporary directory, a loopback release server, two key pairs and an
// install directory filled with a 0.1.0 tree; `before` holds its snapshot so failed updates can be
// shown to leave it unchanged.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only `key` is trusted by config(); `other` signs archives that must be refused.
    key = make_key_pair(dir.path, "release");
    other = make_key_pair(dir.path, "other");
    for (const auto& e : install_tree("0.1.0"))
      if (e.kind == TarEntry::kFile) write_file(installed / e.path, e.content);
    before = tree_snapshot(installed);
  }

  // The target claims 0.1.0 on linux x86_64 in tar form; the cases below expect a manifest entry
  // keyed "linux-x86_64-tar" to win over "linux-x86_64" when both exist.
  UpdaterConfig config(std::vector<std::string> endpoints) {
    return {
        std::move(endpoints), key.public_base64(), {"0.1.0", "linux", "x86_64", "tar"}, installed};
  }

  // Publishes `archive` signed by `signer` as `signed_version` (the release's version by
  // default) under a manifest of `version`.
  void publish(const std::vector<std::uint8_t>& archive, const KeyPair& signer,
               const std::string& version = "0.2.0", bool legacy = false,
               std::optional<std::string> trusted_comment = std::nullopt) {
    // The archive goes to disk only so sign_file can sign it; the server serves the same bytes
    // from memory.
    const fs::path file = dir.path / "norvane.tar.gz";
    write_file(file, std::string(archive.begin(), archive.end()));
    // Unless a test passes its own trusted comment, the signature vouches for the version the
    // manifest announces.
    const std::string sig =
        sign_file(signer, file, legacy, trusted_comment.value_or(signed_as(version)));
    server.set("/norvane.tar.gz",
               {200, std::string(archive.begin(), archive.end()), "application/gzip"});
    // The manifest carries the signature file's text Base64-encoded.
    set_manifest(version, base64(sig));
  }

  void set_manifest(const std::string& version, const std::string& signature) {
    // Writes the platform-keyed manifest form with only the tar entry.
    Json m{{"version", version},
           {"notes", "Better"},
           {"pub_date", "2026-12-01T10:00:00Z"},
           {"platforms",
            {{"linux-x86_64-tar",
              {{"url", server.url("/norvane.tar.gz")}, {"signature", signature}}}}}};
    server.set("/latest.json", {200, m.dump()});
  }

  // The trusted comment reads "norvane <version> linux-x86_64"; the refusal test expects the
  // version to be taken from the word after "norvane".
  static std::string signed_as(const std::string& version) {
    return "norvane " + version + " linux-x86_64";
  }

  // Reduces a check to one comparable string: "error: <message>", "null" when no newer release is
  // offered, or "<version> <url>".
  std::string check_outcome(Updater& u) {
    auto r = u.check();
    if (!r) return "error: " + r.error();
    return r.value() ? r.value()->version + " " + r.value()->download.url : "null";
  }

  TempDir dir;
  ReleaseServer server;
  KeyPair key, other;
  fs::path installed = dir.path / "opt/norvane";
  std::string before;
};

TEST_F(UpdaterTest, ChecksTheManifestLikeTheReleaseHostAnswers) {
  auto entry = [&](const char* path) {
    return Json{{"url", server.url(path)}, {"signature", "s"}};
  };
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  // Equal and lower versions give null, "v0.2.0" is reported as "0.2.0", a 204 answer means no
  // update, and a 500 or an HTML page both end as kNoValidRelease.
  const std::vector<Case> cases = {
      {"equal version",
       {200, Json{{"version", "0.1.0"}, {"url", "u"}, {"signature", "s"}}.dump()},
       "null"},
      {"lower version",
       {200, Json{{"version", "0.0.9"}, {"url", "u"}, {"signature", "s"}}.dump()},
       "null"},
      {"v prefix",
       {200,
        Json{{"version", "v0.2.0"}, {"platforms", {{"linux-x86_64", entry("/plain")}}}}.dump()},
       "0.2.0 " + server.url("/plain")},
      {"both target keys",
       {200, Json{{"version", "0.2.0"},
                  {"platforms",
                   {{"linux-x86_64", entry("/plain")}, {"linux-x86_64-tar", entry("/tar")}}}}
                 .dump()},
       "0.2.0 " + server.url("/tar")},
      {"top-level form",
       {200, Json{{"version", "0.3.0"}, {"url", server.url("/top")}, {"signature", "s"}}.dump()},
       "0.3.0 " + server.url("/top")},
      {"no content", {204, ""}, "null"},
      {"server error", {500, "oops", "text/plain"}, std::string("error: ") + kNoValidRelease},
      {"not a manifest",
       {200, "<html></html>", "text/html"},
       std::string("error: ") + kNoValidRelease},
  };
  // A new Updater per case, so no pending release carries over.
  for (const auto& c : cases) {
    server.set("/latest.json", c.answer);
    Updater u(config({server.url("/latest.json")}));
    EXPECT_EQ(check_outcome(u), c.want) << c.name;
  }
  const auto seen = server.requests();
  // Eight cases, eight requests: a failed check is not retried against the same endpoint.
  ASSERT_EQ(seen.size(), cases.size()) << "one request per check, none after a failure";
  EXPECT_EQ(seen[0].accept, "application/json");
  // rfind with position 0 is a prefix test: the user agent must begin with the updater name and
  // the current version.
  EXPECT_EQ(seen[0].user_agent.rfind("norvane-updater/0.1.0", 0), 0u) << seen[0].user_agent;
}

TEST_F(UpdaterTest, TriesTheNextEndpointOnlyAfterAFailure) {
  server.set("/broken.json", {500, "oops", "text/plain"});
  server.set("/x86_64/0.1.0.json",
             {200, Json{{"version", "0.2.0"}, {"url", "u"}, {"signature", "s"}}.dump()});
  // The second endpoint's placeholders are filled from the target, giving "/x86_64/0.1.0.json";
  // since it answers, the third endpoint is never requested.
  Updater u(config({server.url("/broken.json"), server.url("/{{arch}}/{{current_version}}.json"),
                    server.url("/never.json")}));
  EXPECT_EQ(check_outcome(u), "0.2.0 u");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/x86_64/0.1.0.json");

  // Nothing listens on loopback port 1, and that connection failure is reported as
  // kNoValidRelease.
  Updater unreachable(config({"http://127.0.0.1:1/latest.json"}));
  EXPECT_EQ(check_outcome(unreachable), std::string("error: ") + kNoValidRelease);
  // An empty endpoint list has its own error.
  Updater none(config({}));
  EXPECT_EQ(check_outcome(none), std::string("error: ") + kNoEndpoints);
  // Plain http to a non-loopback host fails with the same message as an unreachable one.
  Updater insecure(config({"http://example.invalid/latest.json"}));
  EXPECT_EQ(check_outcome(insecure), std::string("error: ") + kNoValidRelease);
}

TEST_F(UpdaterTest, InstallsASignedArchiveInBothSignatureForms) {
  // Two rounds on the same install: a current signature takes 0.1.0 to 0.2.0, then a legacy-form
  // signature takes 0.2.0 to 0.3.0, so current_version follows what the last round installed.
  for (bool legacy : {false, true}) {
    const std::string version = legacy ? "0.3.0" : "0.2.0";
    publish(make_tar_gz(install_tree(version)), key, version, legacy);
    auto cfg = config({server.url("/latest.json")});
    cfg.target.current_version = legacy ? "0.2.0" : "0.1.0";
    Updater u(cfg);
    ASSERT_EQ(check_outcome(u), version + " " + server.url("/norvane.tar.gz"));
    // No progress callbacks are set; the call must cope with all three empty.
    auto s = u.download_and_install({});
    ASSERT_TRUE(s) << s.error();
    // install_tree(v) writes "norvane <v>\n" to bin/norvane, so this file shows which release was
    // unpacked.
    EXPECT_EQ(read_file(installed / "bin/norvane"), "norvane " + version + "\n");
  }
  // The archive request asks for octet-stream, unlike the JSON Accept of the manifest request.
  EXPECT_EQ(server.requests().back().accept, "application/octet-stream");
}

TEST_F(UpdaterTest, RefusesAnArchiveTheKeyDidNotSignAndChangesNothing) {
  const auto archive = make_tar_gz(install_tree("0.2.0"));
  auto flipped = archive;
  // Flipping one low bit mid-archive keeps its size yet must break the signature.
  flipped[flipped.size() / 2] ^= 0x01;
  // The untampered signature is taken from a real check, in exactly the form the manifest carries
  // it.
  const std::string good_sig = [&] {
    publish(archive, key);
    auto u = Updater(config({server.url("/latest.json")}));
    return u.check().value()->download.signature;
  }();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"flipped byte",
       [&] {
         // The manifest keeps the valid signature while the server serves the flipped bytes.
         set_manifest("0.2.0", good_sig);
         server.set("/norvane.tar.gz",
                    {200, std::string(flipped.begin(), flipped.end()), "application/gzip"});
       },
       kSignatureMismatch},
      {"another key", [&] { publish(archive, other); }, kOtherKey},
      {"undecodable", [&] { publish(archive, key), set_manifest("0.2.0", "%%% not base64"); },
       "The signature could not be decoded: not Base64"},
      {"missing archive",
       [&] {
         // The comma only sequences the two calls: the manifest stays valid but the archive
         // answers 404.
         publish(archive, key), server.set("/norvane.tar.gz", {404, "gone", "text/plain"});
       },
       "Could not download the update: the server answered 404"},
  };
  for (const auto& c : cases) {
    c.arrange();
    Updater u(config({server.url("/latest.json")}));
    // check succeeds in every case; each refusal must come from download or install.
    ASSERT_TRUE(u.check().value()) << c.name;
    auto s = u.download_and_install({});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.want) << c.name;
    EXPECT_EQ(tree_snapshot(installed), before) << c.name;
    // Counting the parent's entries shows no staging or backup directory is left beside the
    // install directory.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1)
        << c.name << ": nothing left beside the install directory";
  }
}

// The manifest is not signed; only the version the signature vouches for counts.
TEST_F(UpdaterTest, RefusesASignedArchiveOfAnotherVersionThanAnnounced) {
  // Installed 0.2.0; a manifest announcing 9.9.9 serves the validly signed 0.1.0.
  for (const auto& e : install_tree("0.2.0"))
    if (e.kind == TarEntry::kFile) write_file(installed / e.path, e.content);
  // Reinstalls 0.2.0 and retakes the snapshot, so the served 0.1.0 archive would be a downgrade
  // under a false announcement.
  before = tree_snapshot(installed);
  const auto old_archive = make_tar_gz(install_tree("0.1.0"));
  // The expected text quotes the announced version, not anything from the signature.
  const std::string no_version =
      "The update's signature names no version; its trusted comment must read \"norvane 9.9.9 "
      "…\"";
  // A wrong version, a "v"-prefixed near version (named as written), and three comments that lack
  // the "norvane <version>" form.
  const std::pair<std::string, std::string> cases[] = {
      {signed_as("0.1.0"),
       "The update's signature is for version 0.1.0, not 9.9.9 as the release manifest says"},
      {signed_as("v9.9.8"),
       "The update's signature is for version v9.9.8, not 9.9.9 as the release manifest says"},
      {"norvane test", no_version},
      {"timestamp:1765000000\tfile:norvane.tar.gz\thashed", no_version},
      {"9.9.9", no_version},
  };
  for (const auto& [comment, want] : cases) {
    // The manifest announces 9.9.9, so check offers it; only the trusted comment ties the archive
    // to a version.
    publish(old_archive, key, "9.9.9", false, comment);
    auto cfg = config({server.url("/latest.json")});
    cfg.target.current_version = "0.2.0";
    Updater u(cfg);
    ASSERT_EQ(check_outcome(u), "9.9.9 " + server.url("/norvane.tar.gz")) << comment;
    auto s = u.download_and_install({});
    ASSERT_FALSE(s) << comment;
    EXPECT_EQ(s.error(), want) << comment;
    EXPECT_EQ(tree_snapshot(installed), before) << comment;
  }
  // Signed as what it is, and announced so: not newer than the running copy, never offered.
  publish(old_archive, key, "0.1.0");
  auto cfg = config({server.url("/latest.json")});
  cfg.target.current_version = "0.2.0";
  Updater u(cfg);
  // 0.1.0 is below the running 0.2.0, so check returns null and leaves nothing pending.
  EXPECT_EQ(check_outcome(u), "null");
  // With nothing pending the combined call fails before fetching anything.
  EXPECT_EQ(u.download_and_install({}).error(), kNothingPending);
  EXPECT_EQ(tree_snapshot(installed), before);
}

// A redirect keeps to the rule of the first address: loopback http stays on this machine, https
// stays https.
TEST_F(UpdaterTest, FollowsOnlyRedirectsThatKeepToTheFirstAddressRule) {
  // A second loopback address acts as a separate host on the same machine.
  ReleaseServer elsewhere("127.0.0.2");  // stands for another host
  elsewhere.set("/latest.json",
                {200, Json{{"version", "0.2.0"}, {"url", "u"}, {"signature", "s"}}.dump()});
  server.set("/latest.json",
             {200, Json{{"version", "0.2.0"}, {"url", "u"}, {"signature", "s"}}.dump()});
  // Takes ":<port>" from the server's base URL, to build an https address on the same host and
  // port.
  const std::string port = server.url("").substr(server.url("").rfind(':'));
  struct Case {
    const char* name;
    std::string location;
    std::string want;
  };
  // Same-host absolute and relative redirects are followed; another host, a switch to https, a
  // file URL and a redirect back to /moved itself all end as kNoValidRelease.
  const std::vector<Case> cases = {
      {"same host", server.url("/latest.json"), "0.2.0 u"},
      {"relative", "/latest.json", "0.2.0 u"},
      {"another host", elsewhere.url("/latest.json"), "error: "s + kNoValidRelease},
      {"to https", "https://127.0.0.1" + port + "/latest.json", "error: "s + kNoValidRelease},
      {"to a file", "file:///etc/hostname", "error: "s + kNoValidRelease},
      {"loop", server.url("/moved"), "error: "s + kNoValidRelease},
  };
  for (const auto& c : cases) {
    // The fourth Answer field is the Location header of the 302.
    server.set("/moved", {302, "", "text/plain", c.location});
    Updater u(config({server.url("/moved")}));
    EXPECT_EQ(check_outcome(u), c.want) << c.name;
  }
  // elsewhere saw no request at all, so a refused redirect is never followed even once.
  EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect to another host was followed";
  // The download takes the same path.
  publish(make_tar_gz(install_tree("0.2.0")), key);
  Updater u(config({server.url("/latest.json")}));
  ASSERT_TRUE(u.check().value());
  // The check already passed; only the archive request now redirects to the other host.
  server.set("/norvane.tar.gz", {301, "", "text/plain", elsewhere.url("/norvane.tar.gz")});
  auto s = u.download_and_install({});
  ASSERT_FALSE(s);
  // The download error names both the source and the refused target.
  EXPECT_EQ(s.error(), "Could not download the update: refused the redirect from " +
                           server.url("/norvane.tar.gz") + " to " +
                           elsewhere.url("/norvane.tar.gz"));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(tree_snapshot(installed), before);
}

// Drives UpdateOperations through handle() as the page would: the hooks record each emitted event
// and run posted work inline, so every answer is in place when handle() returns.
TEST_F(UpdaterTest, BridgeOperationsAnswerAndReportProgress) {
  const auto archive = make_tar_gz(install_tree("0.2.0"));
  publish(archive, key);
  std::vector<Json> events;
  ShellHooks hooks{[&](std::string_view event, const Json& payload) {
                     EXPECT_EQ(event, "updater-progress");
                     events.push_back(payload);
                   },
                   [](std::function<void()> body) { body(); }, [] {}};
  UpdateOperations ops(config({server.url("/latest.json")}), {}, hooks);
  // Runs one operation with an empty argument object and renders its answer as JSON text or
  // "error: <message>".
  auto call = [&](std::string_view op) {
    std::optional<Result<Json>> answer;
    ops.handle(op, nlohmann::json::object(), [&](Result<Json> r) { answer = std::move(r); });
    EXPECT_TRUE(answer.has_value()) << op;
    return answer->ok() ? answer->value().dump() : "error: " + answer->error();
  };

  // No check has run yet, so nothing is pending.
  EXPECT_EQ(call("plugin:updater|download_and_install"), std::string("error: ") + kNothingPending);
  // check answers in camelCase, with the manifest's pub_date under "date".
  EXPECT_EQ(
      call("plugin:updater|check"),
      R"({"version":"0.2.0","currentVersion":"0.1.0","notes":"Better","date":"2026-12-01T10:00:00Z"})");
  EXPECT_EQ(call("plugin:updater|download_and_install"), "null");
  EXPECT_EQ(read_file(installed / "bin/norvane"), "norvane 0.2.0\n");

  // Expected sequence: one Started carrying the full archive size, one or more Progress events,
  // then one Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().dump(),
            Json({{"event", "Started"}, {"contentLength", archive.size()}}).dump());
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  std::size_t received = 0;
  // The Progress chunk lengths must add up to the archive size exactly.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, archive.size());

  // Separate download and install of the next release.
  publish(make_tar_gz(install_tree("0.3.0")), key, "0.3.0");
  // 0.3.0 is published but not yet checked, so install alone still finds nothing pending.
  EXPECT_EQ(call("plugin:updater|install"), std::string("error: ") + kNothingPending);
  // The first 19 characters span just the version field.
  EXPECT_EQ(call("plugin:updater|check").substr(0, 19), R"({"version":"0.3.0",)");
  // download and install run as separate operations; install gets only an empty argument object
  // yet must install 0.3.0.
  EXPECT_EQ(call("plugin:updater|download"), "null");
  EXPECT_EQ(call("plugin:updater|install"), "null");
  EXPECT_EQ(read_file(installed / "bin/norvane"), "norvane 0.3.0\n");
  // An unknown operation fails with a message naming the command.
  EXPECT_EQ(call("plugin:updater|nope"), "error: Command plugin:updater|nope not found");
}

}  // namespace
}  // namespace norvane::update
