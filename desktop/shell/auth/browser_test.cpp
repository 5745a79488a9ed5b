// The desktop's URL opener, with a stand-in browser: a desktop entry in private XDG directories,
// registered for http and https, whose program writes the address it was given to a file.
#include "auth/browser.h"

#include "common/own_environment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace norvane {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class DesktopOpener : public ::testing::Test {
 protected:
  // GIO reads these once per process, so they are set before its first use.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/norvane-browser-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const fs::path browser = dir_ / "browser.sh";
    // It writes the address, then what it inherited of the WebKit settings.
    write_file(browser,
               "#!/bin/sh\nprintf '%s\\n%s' \"$1\" "
               "\"${WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR-unset}\" > \"" +
                   (dir_ / "opened.tmp").string() + "\" && mv \"" + (dir_ / "opened.tmp").string() +
                   "\" \"" + (dir_ / "opened").string() + "\"\n");
    chmod(browser.c_str(), 0700);
    write_file(dir_ / "data/applications/norvane-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(dir_ / "config/mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=norvane-test-browser.desktop\n"
               "x-scheme-handler/https=norvane-test-browser.desktop\n");
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
    // No desktop session: GIO must not try to start a bus of its own.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/norvane-test-bus", 1);
    unsetenv("DISPLAY");
  }
  // GIO starts the browser detached (double fork): the system collects it, not this process.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The address the stand-in browser received and the setting it inherited; waits for them at
  // most 10 s.
  static std::pair<std::string, std::string> opened() {
    const fs::path file = dir_ / "opened";
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    std::string url, setting;
    std::getline(in, url);
    std::getline(in, setting);
    fs::remove(file);
    return {url, setting};
  }

  static fs::path dir_;
};
fs::path DesktopOpener::dir_;

TEST_F(DesktopOpener, HandsTheAddressToTheDefaultBrowser) {
  DesktopBrowserOpener opener;
  const std::string url = "https://id.example/authorize?redirect_uri=http%3A%2F%2F127.0.0.1&s=1";
  auto r = opener.open(url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(opened().first, url);
}

// The program quiets its own WebKit through the environment; the user's browser must not inherit
// that.
TEST_F(DesktopOpener, TheBrowserDoesNotInheritTheProgramsWebKitSettings) {
  DesktopBrowserOpener opener;
  unsetenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR");
  set_own_webkit_environment();
  ASSERT_STREQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "1");
  ASSERT_TRUE(opener.open("https://app.example/calls/1").ok());
  EXPECT_EQ(opened(),
            std::make_pair(std::string("https://app.example/calls/1"), std::string("unset")));
}

TEST_F(DesktopOpener, ReportsTheSystemsTextWhenNothingHandlesTheAddress) {
  DesktopBrowserOpener opener;
  auto r = opener.open("norvane-unknown-scheme://x");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  std::printf("the error text: %s\n", r.error().c_str());
}

}  // namespace
}  // namespace norvane
