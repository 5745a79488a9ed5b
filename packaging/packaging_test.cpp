// The install layout and the .deb, as a desktop and apt see them: validated desktop entry and
// AppStream metadata, icons of the right sizes, programs side by side, and a package whose
// dependencies name the Debian libraries the programs load.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Result of one shell command: its exit code, or -1 when it could not be started or did not exit
// normally, and everything it printed on stdout and stderr together.
struct Run {
  int status;
  std::string output;
};

// Appending 2>&1 folds stderr into the captured text, so a failing check can print all the tool
// said.
Run run(const std::string& command) {
  Run r{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
  // pclose waits for the command and returns its wait status; a command ended by a signal gives -1
  // here.
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A fresh directory under the system temp folder, removed with everything in it when the object
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in the buffer itself, so t holds the created path on success;
    // on failure path stays empty.
    std::string t = (fs::temp_directory_path() / "norvane-packaging-XXXXXX").string();
    path = ::mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal, or an empty path, from throwing out of the
    // destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Width and height from a PNG's IHDR chunk.
std::pair<int, int> png_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The first 24 bytes hold the 8-byte signature, the IHDR length and type, then the width at
  // offset 16 and the height at 20; a short or missing file leaves zeros, so the size reads as (0,
  // 0) and the check fails.
  unsigned char h[24] = {0};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  auto be32 = [&](int at) {
    // Big-endian: bytes 00 00 02 00 give 512.
    return (h[at] << 24) | (h[at + 1] << 16) | (h[at + 2] << 8) | h[at + 3];
  };
  return {be32(16), be32(20)};
}

// The build tree to install or pack from; both tests stop at once when it is unset.
std::string build_dir() {
  const char* b = std::getenv("NORVANE_BUILD_DIR");
  return b ? b : "";
}

TEST(Packaging, InstallLaysOutWhatADesktopExpects) {
  ASSERT_FALSE(build_dir().empty());
  TempDir prefix;
  // Installing into a throwaway prefix checks the layout without touching the system.
  auto installed =
      run("cmake --install '" + build_dir() + "' --prefix '" + prefix.path.string() + "'");
  ASSERT_EQ(installed.status, 0) << installed.output;

  for (const char* program : {"bin/norvane", "bin/norvane-audio", "bin/norvane-transcribe"})
    EXPECT_EQ(::access((prefix.path / program).c_str(), X_OK), 0) << program;
  const fs::path desktop = prefix.path / "share/applications/com.norvane.app.desktop";
  const fs::path metainfo = prefix.path / "share/metainfo/com.norvane.app.metainfo.xml";
  auto d = run("desktop-file-validate '" + desktop.string() + "'");
  EXPECT_EQ(d.status, 0) << d.output;
  // Besides exiting 0, desktop-file-validate must print nothing, so its warnings fail the test
  // too.
  EXPECT_EQ(d.output, "");
  auto m = run("appstreamcli validate --no-net --pedantic '" + metainfo.string() + "'");
  EXPECT_EQ(m.status, 0) << m.output;
  std::ifstream meta(metainfo);
  const std::string meta_text((std::istreambuf_iterator<char>(meta)), {});
  // The metadata must carry a release entry for 0.1.0, the version the .deb file name is checked
  // against.
  EXPECT_NE(meta_text.find("<release version=\"0.1.0\""), std::string::npos);

  const fs::path hicolor = prefix.path / "share/icons/hicolor";
  EXPECT_TRUE(fs::is_regular_file(hicolor / "scalable/apps/com.norvane.app.svg"));
  // Each size directory must hold a PNG whose header matches its name, e.g.
  // 48x48/apps/com.norvane.app.png must be 48 by 48.
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(hicolor / dim / "apps/com.norvane.app.png"), std::make_pair(size, size))
        << dim;
  }
  // The self-update helper is installed here, yet the second test requires it to be absent from
  // the .deb.
  EXPECT_TRUE(fs::is_regular_file(prefix.path / "share/norvane/self-update"));
}

TEST(Packaging, DebDependsOnTheLibrariesTheProgramsLoad) {
  ASSERT_FALSE(build_dir().empty());
  TempDir out;
  // With several .deb files in the output folder, the loop keeps the last one the iterator yields.
  auto packed =
      run("cpack --config '" + build_dir() + "/CPackConfig.cmake' -B '" + out.path.string() + "'");
  ASSERT_EQ(packed.status, 0) << packed.output;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out.path))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << packed.output;
  // rfind at position 0 tests for a prefix: the file name must start with norvane_0.1.0_.
  EXPECT_EQ(deb.filename().string().rfind("norvane_0.1.0_", 0), 0u) << deb;

  // Each library is found by substring in the Depends field, so a version constraint after its
  // name still matches.
  auto depends = run("dpkg-deb -f '" + deb.string() + "' Depends");
  ASSERT_EQ(depends.status, 0) << depends.output;
  for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libpulse0", "libsoxr0",
                          "libsodium23", "libarchive13", "libcurl4", "libsecret-1-0"})
    EXPECT_NE(depends.output.find(lib), std::string::npos) << lib << " in " << depends.output;

  auto contents = run("dpkg-deb -c '" + deb.string() + "'");
  ASSERT_EQ(contents.status, 0) << contents.output;
  // dpkg-deb -c lists the archive's members with paths starting ./.
  for (const char* path :
       {"./usr/bin/norvane", "./usr/bin/norvane-audio", "./usr/bin/norvane-transcribe",
        "./usr/share/applications/com.norvane.app.desktop",
        "./usr/share/metainfo/com.norvane.app.metainfo.xml",
        "./usr/share/icons/hicolor/48x48/apps/com.norvane.app.png"})
    EXPECT_NE(contents.output.find(path), std::string::npos) << path;
  // No member path anywhere in the listing may contain self-update.
  EXPECT_EQ(contents.output.find("self-update"), std::string::npos)
      << "apt updates the packaged copy, not the updater";
}

}  // namespace
