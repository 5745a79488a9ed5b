// An installed copy updates itself: `cmake --install` into a temporary prefix, a release of the
// same layout published on a loopback host and signed by minisign, then the installed program
// checks, downloads with progress, swaps its directory and relaunches as the new version.
// `bin/norvane` of both trees is the update probe (the GTK program needs a display and has no
// command line to report its version); every other installed file is the real one.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "update/install.h"
#include "update/testing/release_server.h"
#include "update/testing/test_support.h"

namespace norvane::update {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Json = nlohmann::json;

std::vector<Json> read_report(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

void install_prefix(const fs::path& prefix, const char* probe) {
  const std::string build = std::getenv("NORVANE_BUILD_DIR");
  ASSERT_EQ(
      run("cmake --install " + sh_quote(build) + " --prefix " + sh_quote(prefix) + " >/dev/null"),
      0);
  fs::copy_file(probe, prefix / "bin/norvane", fs::copy_options::overwrite_existing);
}

TEST(UpdateEndToEnd, InstalledCopyUpdatesAndRelaunchesAsTheNewVersion) {
  ASSERT_NE(std::getenv("NORVANE_BUILD_DIR"), nullptr);
  TempDir dir;
  const fs::path installed = dir.path / "opt/norvane";
  const fs::path release = dir.path / "release/norvane";
  install_prefix(installed, NORVANE_PROBE_OLD);
  install_prefix(release, NORVANE_PROBE_NEW);
  for (const char* f : {"bin/norvane-audio", "bin/norvane-transcribe",
                        "share/applications/com.norvane.app.desktop", kSelfUpdateMarker})
    ASSERT_TRUE(fs::exists(installed / f)) << f;
  const std::string release_tree = tree_snapshot(release);

  const fs::path archive = dir.path / "norvane.tar.gz";
  ASSERT_EQ(run("tar -C " + sh_quote(release) + " -czf " + sh_quote(archive) + " ."), 0);
  const KeyPair key = make_key_pair(dir.path, "release");
  const std::string signature =
      sign_file(key, archive, false, "norvane 0.2.0 linux-" + std::string(NORVANE_ARCH));
  const std::string archive_bytes = read_file(archive);

  ReleaseServer server;
  server.set("/norvane.tar.gz", {200, archive_bytes, "application/gzip"});
  server.set(
      "/latest.json",
      {200, Json{{"version", "v0.2.0"},
                 {"notes", "New"},
                 {"platforms",
                  {{"linux-" + std::string(NORVANE_ARCH) + "-tar",
                    {{"url", server.url("/norvane.tar.gz")}, {"signature", base64(signature)}}}}}}
                .dump()});

  const fs::path report = dir.path / "report.jsonl";
  ASSERT_EQ(run(sh_quote(installed / "bin/norvane") + " --endpoint " +
                sh_quote(server.url("/latest.json")) + " --pubkey " +
                sh_quote(key.public_base64()) + " --report " + sh_quote(report)),
            0);

  // The relaunched program runs on its own once the first has ended; wait (bounded) for its
  // last line.
  std::vector<Json> lines;
  for (int i = 0; i < 600; ++i) {
    lines = read_report(report);
    if (!lines.empty() && lines.back().contains("op") && lines.size() > 3 &&
        lines.back()["op"] == "plugin:updater|check" &&
        lines[lines.size() - 2]["version"] == "0.2.0")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ostringstream all;
  for (const auto& l : lines) all << l.dump() << "\n";
  const std::string text = all.str();

  // The old program: found the update, downloaded with progress, installed, restarted.
  ASSERT_GE(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0]["version"], "0.1.0") << text;
  EXPECT_EQ(lines[1]["answer"]["version"], "0.2.0") << text;
  EXPECT_EQ(lines[1]["answer"]["currentVersion"], "0.1.0") << text;
  EXPECT_EQ(lines[2]["payload"]["event"], "Started") << text;
  EXPECT_EQ(lines[2]["payload"]["contentLength"], archive_bytes.size()) << text;
  std::size_t received = 0;
  size_t i = 3;
  for (; i < lines.size() && lines[i].contains("payload") &&
         lines[i]["payload"]["event"] == "Progress";
       ++i)
    received += lines[i]["payload"]["chunkLength"].get<std::size_t>();
  EXPECT_EQ(received, archive_bytes.size()) << text;
  ASSERT_LT(i + 4, lines.size() + 1) << text;
  EXPECT_EQ(lines[i]["payload"]["event"], "Finished") << text;
  EXPECT_EQ(lines[i + 1]["op"], "plugin:updater|download_and_install") << text;
  EXPECT_EQ(lines[i + 1]["ok"], true) << text;
  EXPECT_EQ(lines[i + 2]["op"], "plugin:process|restart") << text;
  // The relaunched program: the new version, which finds nothing newer.
  ASSERT_EQ(lines.size(), i + 5) << text;
  EXPECT_EQ(lines[i + 3]["version"], "0.2.0") << text;
  EXPECT_NE(lines[i + 3]["pid"], lines[0]["pid"]) << text;
  EXPECT_EQ(lines[i + 4]["answer"], nullptr) << text;
  if (lines.size() > i + 3 && lines[i + 3]["pid"].is_number()) {
    const pid_t relaunched = lines[i + 3]["pid"].get<pid_t>();
    if (::kill(relaunched, 0) == 0) ::kill(relaunched, SIGKILL);  // only if it never ended
  }

  // The install directory is the release tree; nothing else is left beside it.
  EXPECT_EQ(tree_snapshot(installed), release_tree);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
  std::string version_out;
  {
    FILE* p = ::popen((sh_quote(installed / "bin/norvane") + " --version").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {0};
    if (std::fgets(buf, sizeof buf, p)) version_out = buf;
    ::pclose(p);
  }
  EXPECT_EQ(version_out, "0.2.0\n");
}

}  // namespace
}  // namespace norvane::update
