// The real program under Xvfb with openbox and xcompmgr (tests/harness/with-desktop): window
// placement and states, the page, single instance, and a WebDriver session through Debian's
// WebKitWebDriver.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/free_port.h"
#include "common/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using norvane::free_port;
using norvane::TempDir;
using namespace std::chrono_literals;

fs::path program() {
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  return fs::path(build ? build : ".") / "desktop/shell/app/norvane";
}

// Where the program puts its single-instance socket under the harness's private runtime folder.
fs::path socket_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return fs::path(runtime ? runtime : "/nonexistent") / "com_norvane_app_si.sock";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The desktop the harness started (tests/harness/desktop-session).
std::string desktop() {
  const char* name = std::getenv("NORVANE_DESKTOP");
  return name && *name ? name : "openbox";
}

fs::path log_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  return fs::path(state ? state : "/nonexistent") / "com.norvane.app/logs/Norvane.log";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

// Polls `check` every 100 ms for up to `limit`; the limit only keeps a broken run from hanging.
template <typename Fn>
bool eventually(Fn check, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status once the process ended, or empty while it still runs.
std::optional<int> exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid, int sig = SIGTERM) {
  ::kill(pid, sig);
  int status;
  ::waitpid(pid, &status, 0);
}

// Processes of this namespace whose command name contains `what`.
int processes_named(const std::string& what) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto comm = read_file(e.path() / "comm");
    if (comm.find(what) != std::string::npos) ++n;
  }
  return n;
}

std::string visible_window_of(pid_t pid) {
  std::string id;
  eventually([&] {
    std::istringstream ids(
        run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    return static_cast<bool>(ids >> id);
  });
  return id;
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};

Geometry geometry_of(const std::string& window) {
  const auto info = run("xwininfo -id " + window);
  Geometry g;
  std::smatch m;
  auto field = [&](const char* name, int& out) {
    if (std::regex_search(info, m, std::regex(std::string(name) + ":\\s+(-?\\d+)")))
      out = std::stoi(m[1]);
  };
  field("Absolute upper-left X", g.x);
  field("Absolute upper-left Y", g.y);
  field("Width", g.width);
  field("Height", g.height);
  return g;
}

void save_artifact_screenshot(const std::string& name, const Geometry& g) {
  const char* dir = std::getenv("NORVANE_ARTIFACTS");
  fs::path out = dir ? fs::path(dir) : fs::temp_directory_path();
  fs::create_directories(out);
  const auto file = out / name;
  const std::string shoot = "import -window root -crop " + std::to_string(g.width) + "x" +
                            std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                            std::to_string(g.y) + " +repage '" + file.string() + "'";
  // A painted page has more than one colour; the compositor may show it a moment after the
  // page reported its paint.
  const bool painted = eventually(
      [&] {
        run(shoot);
        return std::atoi(run("convert '" + file.string() + "' -format %k info:").c_str()) > 1;
      },
      20s);
  EXPECT_TRUE(painted) << "the panel looks blank: " << file;
  std::printf("panel screenshot: %s\n", file.c_str());
}

TEST(Desktop, PanelPlacementStatesAndSingleInstance) {
  ::umask(022);  // the usual one: what the program writes must not depend on it
  TempDir work;
  const auto out = work.path / "norvane.out";
  const pid_t first = spawn({program()}, work.path, out);
  ASSERT_GT(first, 0);

  ASSERT_TRUE(eventually([&] {
    return read_file(log_file()).find("page loaded: norvane://localhost/index.html\n") !=
           std::string::npos;
  })) << read_file(out);
  ASSERT_TRUE(
      eventually([&] { return read_file(log_file()).find("first paint") != std::string::npos; }));
  // The log and the webview's storage and caches are for this user only.
  EXPECT_EQ(mode_of(log_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(log_file()), 0600u);
  for (const char* base : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const char* dir = std::getenv(base);
    ASSERT_NE(dir, nullptr) << base;
    EXPECT_EQ(mode_of(fs::path(dir) / "norvane"), 0700u) << base;
  }
  EXPECT_EQ(mode_of(socket_file()), 0600u);

  const auto window = visible_window_of(first);
  ASSERT_FALSE(window.empty()) << read_file(out);
  // 1280 x 800 screen: top centre is x = (1280 - 480) / 2, y = 10; the page sizes the panel for
  // its setup screen.
  const Geometry expected{400, 10, 480, 380};
  // Weston places every window itself, wherever the program asks for it.
  const bool places_itself = desktop() == "weston";
  EXPECT_TRUE(eventually(
      [&] {
        const Geometry g = geometry_of(window);
        return places_itself ? g.width == expected.width && g.height == expected.height
                             : g == expected;
      },
      10s))
      << run("xwininfo -id " + window);
  // Each state the window manager offers (weston's offers none of these).
  const auto offered = run("xprop -root _NET_SUPPORTED");
  const auto state = run("xprop -id " + window + " _NET_WM_STATE _NET_WM_DESKTOP");
  for (const char* atom :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    if (offered.find(atom) != std::string::npos) {
      EXPECT_NE(state.find(atom), std::string::npos) << atom << " missing in " << state;
    }
  }
  // Sticky: openbox puts the window on every desktop (0xFFFFFFFF) rather than set the atom.
  if (offered.find("_NET_WM_DESKTOP") != std::string::npos) {
    EXPECT_TRUE(state.find("_NET_WM_STATE_STICKY") != std::string::npos ||
                state.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos)
        << state;
  }
  // Without a compositor transparent pixels would turn black: the panel is drawn opaque.
  const bool composited = std::string(std::getenv("NORVANE_NO_COMPOSITOR") ?: "0") != "1";
  EXPECT_EQ(
      read_file(out).find("screen not composited: the panel is drawn opaque") == std::string::npos,
      composited)
      << read_file(out);
  // XWayland has no image of its root window: the compositor draws the screen.
  if (!places_itself) {
    save_artifact_screenshot(composited ? "panel.png" : "panel-opaque.png", expected);
  }

  // A second launch hands over and ends; the first stays.
  const auto started = std::chrono::steady_clock::now();
  const pid_t second = spawn({program(), "--from-test"}, work.path, work.path / "second.out");
  std::optional<int> second_status;
  ASSERT_TRUE(eventually([&] { return (second_status = exit_status(second)).has_value(); }, 20s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::printf("second launch ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(*second_status, 0) << read_file(work.path / "second.out");
  EXPECT_FALSE(exit_status(first).has_value());
  EXPECT_TRUE(eventually(
      [] {
        return read_file(log_file()).find("another launch: raising the panel") != std::string::npos;
      },
      10s));
  EXPECT_EQ(count_of(read_file(log_file()), "page loaded:"), 1u);
  EXPECT_TRUE(fs::exists(socket_file()));

  // A killed instance leaves its socket file; the next start removes it and runs.
  stop(first, SIGKILL);
  ASSERT_TRUE(fs::exists(socket_file()));
  const pid_t third = spawn({program()}, work.path, out);
  ASSERT_TRUE(eventually([&] { return count_of(read_file(log_file()), "page loaded:") == 2; }))
      << read_file(out);
  EXPECT_FALSE(exit_status(third).has_value());
  EXPECT_FALSE(visible_window_of(third).empty());
  stop(third);
  EXPECT_TRUE(eventually([] { return processes_named("WebKit") == 0; }, 20s));
}

// --- WebDriver -------------------------------------------------------------------------------

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Json http(const std::string& method, const std::string& url, const Json& body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string response;
  const std::string payload = body.is_null() ? "" : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Json{{"curl", curl_easy_strerror(rc)}};
  return Json::parse(response, nullptr, false);
}

// The program started by WebKitWebDriver with one session on its page.
class DrivenProgram {
 public:
  DrivenProgram() {
    const int port = free_port();
    driver_ = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, work_.path,
                    work_.path / "driver.out");
    base_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~DrivenProgram() { end(); }

  // Ends the session and the driver.
  void end() {
    // Ending the session does not always end the program.
    if (!session_.empty() && processes_named("norvane") > 0) quit();
    if (!session_.empty()) http("DELETE", session_);
    session_.clear();
    if (driver_ > 0) stop(driver_);
    driver_ = -1;
  }

  // Starts the program and waits for its page; empty on success, else what went wrong.
  std::string start() {
    if (driver_ <= 0) return "WebKitWebDriver did not start";
    if (!eventually([&] { return http("GET", base_ + "/status").contains("value"); }, 20s))
      return "WebKitWebDriver does not answer";
    const Json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions",
                            {{"binary", program().string()}, {"args", {"--automation"}}}}}}}}};
    const Json created = http("POST", base_ + "/session", caps);
    if (!created["value"].contains("sessionId")) return created.dump();
    session_ = base_ + "/session/" + created["value"]["sessionId"].get<std::string>();
    http("POST", session_ + "/timeouts", {{"implicit", 30000}, {"script", 30000}});
    const Json root = find("#root");
    return root.is_object() && !root.empty() ? "" : root.dump();
  }

  const std::string& session() const { return session_; }

  Json find(const std::string& css) {
    return http("POST", session_ + "/element",
                {{"using", "css selector"}, {"value", css}})["value"];
  }
  // The element's box in CSS pixels of the page, which fills the panel.
  Geometry rect(const std::string& css) {
    const Json r = execute(
        "const e = document.querySelector(arguments[0]);"
        "if (!e) return null;"
        "const r = e.getBoundingClientRect();"
        "return [r.x, r.y, r.width, r.height].map(Math.round);",
        {css});
    if (!r.is_array() || r.size() != 4) return {};
    return {r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
  }
  Json execute(const std::string& script, const Json& args = Json::array()) {
    return http("POST", session_ + "/execute/sync", {{"script", script}, {"args", args}})["value"];
  }
  // Invokes through the bridge object and returns {ok, value}.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    return http(
        "POST", session_ + "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "window.__NORVANE__.invoke(arguments[0], arguments[1]).then("
          "  (value) => done({ ok: true, value }), (error) => done({ ok: false, value: error }));"},
         {"args", {cmd, args}}})["value"];
  }
  // Asks the program to quit and waits until it has.
  bool quit() {
    execute("window.__NORVANE__.invoke('quit_app', {}); return true;");
    return eventually([] { return processes_named("norvane") == 0; }, 20s);
  }

 private:
  TempDir work_;
  pid_t driver_ = -1;
  std::string base_;
  std::string session_;
};

TEST(Desktop, WebDriverDrivesThePanelThroughTheBridge) {
  DrivenProgram driven;
  ASSERT_EQ(driven.start(), "");

  const std::pair<std::pair<std::string, Json>, Json> cases[] = {
      {{"get_capture_status", Json::object()},
       {{"ok", true}, {"value", {{"running", false}, {"error", nullptr}}}}},
      {{"Get_capture_status", Json::object()},
       {{"ok", false}, {"value", "Command Get_capture_status not found"}}},
      {{"set_overlay_stealth", {{"hidden", "yes"}}},
       {{"ok", false},
        {"value",
         "invalid args `hidden` for command `set_overlay_stealth`: invalid type: string "
         "\"yes\", expected a boolean"}}},
      {{"plugin:shell|execute", Json::object()},
       {{"ok", false}, {"value", "Command plugin:shell|execute not allowed by ACL"}}},
      {{"plugin:window|set_size", {{"width", 440}, {"height", 500}}},
       {{"ok", true}, {"value", nullptr}}},
  };
  for (const auto& [call, expected] : cases)
    EXPECT_EQ(driven.invoke(call.first, call.second), expected) << call.first;
  const Json monitor = driven.invoke("plugin:window|primary_monitor");
  EXPECT_EQ(monitor["value"]["size"], Json({{"width", 1280}, {"height", 800}})) << monitor.dump();

  const Json bridge = driven.execute(
      "const b = window.__NORVANE__;"
      "return [b.platform, b.windowLabel, b.version, b.capabilities];");
  EXPECT_EQ(bridge, Json({"linux", "overlay", "0.1.0", {{"screenShareHiding", false}}}));

  // The page cannot leave its origin: a scripted navigation elsewhere is refused.
  driven.execute("location.href = 'http://127.0.0.1:" + std::to_string(free_port()) + "/';");
  std::this_thread::sleep_for(500ms);
  const Json url = http("GET", driven.session() + "/url");
  EXPECT_EQ(url["value"], "norvane://localhost/index.html?shell=overlay") << url.dump();

  // quit_app ends the program; the session may not get its answer.
  EXPECT_TRUE(driven.quit());
  driven.end();
  EXPECT_TRUE(eventually([] { return processes_named("WebKit") == 0; }, 20s));
}

// --- Moving and sizing the panel -------------------------------------------------------------

std::string xdotool(const std::string& args) {
  return run("xdotool " + args + " 2>&1");
}

std::string visible_panel_window() {
  std::string id;
  eventually([&] {
    std::istringstream ids(run("xdotool search --onlyvisible --name '^Norvane$' 2>/dev/null"));
    return static_cast<bool>(ids >> id);
  });
  return id;
}

std::string point(int x, int y) {
  return std::to_string(x) + " " + std::to_string(y);
}

// weston places XWayland's toplevel windows itself and ignores their moves.
bool desktop_takes_positions() {
  return desktop() != "weston";
}

// Headless weston has no pointer of its own, and this Xwayland keeps input faked through XTEST
// from its windows and from the compositor.
bool desktop_has_pointer() {
  return desktop() != "weston";
}
constexpr char kNoPointer[] = "no pointer input on this desktop";

size_t moves_started() {
  return count_of(read_file(log_file()), "moving the panel");
}

// The program under WebDriver with its panel on screen, sized by the page for its setup screen.
class PanelInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driven_.start(), "");
    window_ = visible_panel_window();
    ASSERT_FALSE(window_.empty());
    // Started at the top centre (x = (1280 - 480) / 2, y = 10), then sized for the setup screen.
    const Geometry fitted{400, 10, 480, 380};
    ASSERT_TRUE(eventually([&] { return same_place(geometry_of(window_), fitted); }, 20s))
        << run("xwininfo -id " + window_);
    at_ = geometry_of(window_);
  }

  // Equal sizes, and equal positions where the desktop lets the program place its window.
  static bool same_place(const Geometry& a, const Geometry& b) {
    return a.width == b.width && a.height == b.height &&
           (!desktop_takes_positions() || (a.x == b.x && a.y == b.y));
  }

  // Puts the real pointer on the middle of the element the selector names and waits until the
  // page sees it there; returns that point on the screen. The page's toasts (it has no backend
  // here) lie over the header while they slide in, and stay while the pointer is on them: the
  // pointer waits below the header until none is left, and tries again if one came meanwhile.
  std::pair<int, int> hover(const std::string& css) {
    const Geometry box = driven_.rect(css);
    EXPECT_GT(box.width, 0) << css;
    const int x = at_.x + box.x + box.width / 2, y = at_.y + box.y + box.height / 2;
    bool seen = false;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      xdotool("mousemove " + point(at_.x + at_.width / 2, at_.y + at_.height - 20));
      EXPECT_TRUE(eventually(
          [&] {
            return driven_.execute("return document.querySelector('[data-sonner-toast]');") ==
                   nullptr;
          },
          20s));
      xdotool("mousemove " + point(x, y));
      seen = eventually(
          [&] {
            return driven_.execute("return document.querySelector(arguments[0]).matches(':hover');",
                                   {css}) == true;
          },
          10s);
    }
    EXPECT_TRUE(seen) << css;
    return {x, y};
  }

  DrivenProgram driven_;
  std::string window_;
  Geometry at_;  // where the panel is
};

// Real pointer input through the X server: a press and move on the header's drag area moves the
// panel with the pointer.
TEST_F(PanelInput, APressAndMoveOnTheHeadersDragAreaMovesThePanel) {
  if (!desktop_has_pointer()) GTEST_SKIP() << kNoPointer;
  const size_t moves_before = moves_started();
  const auto [grab_x, grab_y] = hover(".norvane-chrome-drag");
  xdotool("mousedown 1");
  const bool started = eventually([&] { return moves_started() == moves_before + 1; }, 20s);
  // The window manager follows the pointer in steps; the last one decides where the panel ends.
  const int dx = 170, dy = 230;
  for (int step = 1; started && step <= 5; ++step)
    xdotool("mousemove " + point(grab_x + dx * step / 5, grab_y + dy * step / 5));
  const Geometry moved{at_.x + dx, at_.y + dy, at_.width, at_.height};
  const bool arrived = started && eventually([&] { return geometry_of(window_) == moved; }, 20s);
  xdotool("mouseup 1");
  ASSERT_TRUE(started) << "no move began";
  EXPECT_TRUE(arrived) << run("xwininfo -id " + window_);
}

// A click on a header button does what the button says and moves nothing.
TEST_F(PanelInput, ClicksOnTheHeadersButtonsStayClicks) {
  if (!desktop_has_pointer()) GTEST_SKIP() << kNoPointer;
  const size_t moves_before = moves_started();
  hover("button[aria-label='Toggle screen-share stealth']");
  xdotool("click 1");
  EXPECT_TRUE(eventually(
      [&] {
        return driven_.execute(
                   "return document.body.innerText.includes('Screen-share hiding "
                   "isn’t available');") == true;
      },
      20s))
      << "the stealth button did not answer its click";
  EXPECT_EQ(geometry_of(window_), at_);

  // The quit button's click ends the program.
  hover("button[aria-label='Quit Norvane']");
  xdotool("click 1");
  EXPECT_TRUE(eventually([] { return processes_named("norvane") == 0; }, 20s));
  EXPECT_EQ(moves_started(), moves_before);
}

// The page's size requests resize the panel, never below the minimum and never off the screen,
// and the window manager still offers the user no resize.
TEST_F(PanelInput, SizeRequestsResizeThePanelWithinTheScreen) {
  // Each request starts where the one before left the panel (1280 x 800 screen).
  driven_.invoke("plugin:window|set_position", {{"x", 570}, {"y", 240}});
  const std::pair<std::pair<int, int>, Geometry> sizes[] = {
      {{440, 500}, {570, 240, 440, 500}},  // fits where it is
      {{480, 640}, {570, 160, 480, 640}},  // its bottom would leave the screen: moved up
      {{200, 100}, {570, 160, 400, 320}},  // never below the minimum
      {{480, 5000}, {570, 10, 480, 790}},  // at most the screen's height less the top margin
      {{2000, 380}, {0, 10, 1280, 380}},   // at most the screen's width
      {{480, 380}, {0, 10, 480, 380}},
  };
  for (const auto& [size, expected] : sizes) {
    EXPECT_EQ(
        driven_.invoke("plugin:window|set_size", {{"width", size.first}, {"height", size.second}}),
        Json({{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(eventually([&] { return same_place(geometry_of(window_), expected); }, 20s))
        << size.first << "x" << size.second << ": " << run("xwininfo -id " + window_);
    // The page fills the panel at its new size.
    const Json page_size = {expected.width, expected.height};
    EXPECT_TRUE(eventually(
        [&] { return driven_.execute("return [innerWidth, innerHeight];") == page_size; }, 20s))
        << driven_.execute("return [innerWidth, innerHeight];").dump();
  }
  const auto hints = run("xprop -id " + window_ + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified maximum size: 480 by 380"), std::string::npos) << hints;
}

// --- Display choice ------------------------------------------------------------------------

// Without an X display the program says what is missing and ends: never a window nobody sees.
// Under weston the Wayland case has a live compositor that GTK would otherwise have used.
TEST(Desktop, WithoutAnXDisplayItSaysWhatIsMissingAndEnds) {
  const char* compositor = std::getenv("WAYLAND_DISPLAY");
  const std::string wayland = compositor && *compositor ? compositor : "wayland-norvane-none";
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {"a Wayland session without XWayland",
       {"-u", "DISPLAY", "WAYLAND_DISPLAY=" + wayland, "GDK_BACKEND=wayland"},
       "norvane: cannot start the shell: this Wayland session has no XWayland (DISPLAY is not "
       "set). The panel needs X11 to float above other windows"},
      {"no session at all",
       {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
       "norvane: cannot start the shell: no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(program());
    const pid_t pid = spawn(argv, work.path, work.path / "out");
    ASSERT_GT(pid, 0);
    std::optional<int> status;
    const bool ended = eventually([&] { return (status = exit_status(pid)).has_value(); }, 30s);
    if (!ended) stop(pid);
    ASSERT_TRUE(ended) << "still running: " << read_file(work.path / "out");
    EXPECT_EQ(*status, 1);
    EXPECT_NE(read_file(work.path / "out").find(c.says), std::string::npos)
        << read_file(work.path / "out");
  }

  // With an X display, a GDK_BACKEND naming Wayland is set aside: the panel is an X11 window.
  TempDir work;
  const pid_t pid =
      spawn({"/usr/bin/env", "GDK_BACKEND=wayland", program()}, work.path, work.path / "out");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(visible_window_of(pid).empty()) << read_file(work.path / "out");
  EXPECT_TRUE(eventually([] {
    return read_file(log_file()).find("GDK_BACKEND=wayland ignored") != std::string::npos;
  }));
  EXPECT_FALSE(exit_status(pid).has_value());
  stop(pid);
  EXPECT_TRUE(eventually([] { return processes_named("WebKit") == 0; }, 20s));
}

}  // namespace
