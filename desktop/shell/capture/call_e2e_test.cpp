// A whole two-sided call in one process: the real capture helpers on a private PulseAudio daemon
// (null sinks fed with flite speech), the capture commands and speech streams, and the local
// speech service of norvane-server, whose keys come from the signed-in user. The microphone also
// hears the candidate at -15 dB, and the server is killed mid-call and started again 10 s later
// on the same ports (with new speech keys). Checked on the "transcript" events, the level the
// page's turn logger reads: each side's sentences arrive in order, each once, nothing said
// during the outage is lost, and the page is told of the reconnect.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/fake_app_handle.h"
#include "capture/commands.h"
#include "common/free_port.h"
#include "common/temp_dir.h"
#include "sidecar/sidecar.h"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string build_dir() {
  return std::getenv("NORVANE_BUILD_DIR");
}

// A line of the script: who says it, what, and when, in seconds from the start of playback.
struct Line {
  std::string role;
  std::string text;
  double at_s;
};

// The kill falls between sentences (a sentence cut by it is final in two parts, which the
// stream tests cover); two sentences fall inside the outage: their words must come through all
// the same, from the audio kept meanwhile.
constexpr double kKillAtS = 16.5;
constexpr double kOutageS = 10;
const std::vector<Line> kScript = {
    {"interviewer", "tell me about a project you are proud of", 0.5},
    {"candidate", "i worked on the payment service for two years", 4},
    {"interviewer", "how did you handle the deadline", 8.5},
    {"candidate", "we moved the database to a new cluster", 11.5},
    {"interviewer", "what would you do differently next time", 17.5},
    {"candidate", "the team had five engineers and one designer", 21.5},
    {"interviewer", "can you walk me through your testing approach", 29},
    {"candidate", "i like to work with small teams", 33},
};

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// One track per sink: each line synthesised and placed at its time, silence elsewhere.
void make_tracks(const std::filesystem::path& where) {
  const std::string dir = where.string();
  std::map<std::string, std::vector<std::string>> placed;
  for (size_t i = 0; i < kScript.size(); ++i) {
    const auto& l = kScript[i];
    const std::string raw = dir + "/line" + std::to_string(i) + ".wav";
    const std::string at = dir + "/at" + std::to_string(i) + ".wav";
    run("flite -voice slt -t '" + l.text + "' -o " + raw);
    run("sox " + raw + " -r 16000 -c 1 -b 16 " + at + " pad " + std::to_string(l.at_s));
    placed[l.role].push_back(at);
  }
  for (const auto& [role, files] : placed) {
    std::string mix = "sox -m";
    for (const auto& f : files) mix += " -v 1 " + f;
    run(mix + " " + dir + "/" + role + ".wav");
  }
  // What the microphone picks up from the speakers.
  run("sox " + dir + "/candidate.wav " + dir + "/echo.wav vol -15dB");
}

// A program started by the test, its output drained on a thread of its own.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args) {
    const auto slash = path.rfind('/');
    auto spawner = make_posix_spawner(path.substr(0, slash));
    auto child = spawner->spawn(path, args);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(child).value();
    reader_ = std::thread([this] {
      for (;;) {
        auto event = child_->next_event();
        if (auto* err = std::get_if<StderrChunk>(&event)) {
          std::lock_guard lock(mu_);
          log_ += err->bytes;
        }
        if (std::holds_alternative<EventsEnded>(event)) return;
      }
    });
  }
  ~Child() {
    child_->kill();
    reader_.join();
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::shared_ptr<ChildProcess> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

// Records when each event arrived, besides the event itself.
class TimedAppHandle : public FakeAppHandle {
 public:
  bool emit_via_app(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == "speech-connection") {
      std::lock_guard lock(mu_);
      connections_.push_back({Clock::now(), payload["role"], payload["state"]});
    }
    return FakeAppHandle::emit_via_app(event, payload);
  }
  struct Connection {
    Clock::time_point at;
    std::string role, state;
  };
  std::vector<Connection> connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Connection> connections_;
};

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      w.clear();
    }
  }
  return out;
}

// Share of the line's words found in the text (the recogniser misses some on synthetic speech).
double heard(const std::string& line, const std::string& text) {
  auto have = words(text);
  const auto want = words(line);
  size_t found = 0;
  for (const auto& w : want) {
    const auto it = std::find(have.begin(), have.end(), w);
    if (it == have.end()) continue;
    ++found;
    have.erase(it);
  }
  return static_cast<double>(found) / static_cast<double>(want.size());
}
constexpr double kHeard = 0.5;

class Server {
 public:
  Server(std::string db, int api_port, int speech_port)
      : db_(std::move(db)), api_(api_port), speech_(speech_port) {}
  void start() {
    child_ = std::make_unique<Child>(
        build_dir() + "/server/norvane-server",
        std::vector<std::string>{"--db", db_, "--listen", "127.0.0.1:" + std::to_string(api_),
                                 "--speech-listen", "127.0.0.1:" + std::to_string(speech_)});
  }
  // Killed without warning, by its PID, as a crash would end it.
  void kill() {
    log_ += child_->log();
    child_.reset();
  }
  bool wait_healthy() {
    httplib::Client client("127.0.0.1", api_);
    client.set_connection_timeout(1s);
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (auto r = client.Get("/healthz"); r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string log() { return log_ + (child_ ? child_->log() : ""); }

 private:
  std::string db_;
  int api_, speech_;
  std::unique_ptr<Child> child_;
  std::string log_;
};

TEST(WholeCall, EchoAndASpeechServiceRestartLoseAndDoubleNothing) {
  TempDir dir;
  make_tracks(dir.path);
  const int api_port = free_port();
  const int speech_port = free_port();
  const std::string db = dir.path.string() + "/norvane.db";
  const std::string server_bin = build_dir() + "/server/norvane-server";
  run("echo 'e2e-call-password-1234' | " + server_bin + " --db " + db +
      " --password-stdin user add e2e_caller >/dev/null");
  Server server(db, api_port, speech_port);
  server.start();
  ASSERT_TRUE(server.wait_healthy()) << server.log();

  httplib::Client api("127.0.0.1", api_port);
  const auto login = api.Post("/auth/demo/login",
                              R"({"username":"e2e_caller","password":"e2e-call-password-1234"})",
                              "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = nlohmann::json::parse(login->body)["access_token"];

  ::setenv("API_BASE_URL", ("http://127.0.0.1:" + std::to_string(api_port)).c_str(), 1);
  ::setenv("DEEPGRAM_URL", ("ws://127.0.0.1:" + std::to_string(speech_port)).c_str(), 1);
  ::unsetenv("DEEPGRAM_API_KEY");
  sidecar::set_spawner(make_posix_spawner(build_dir() + "/desktop/shell/app"));

  TimedAppHandle app;
  CaptureState capture;
  AuthState auth;
  auth.set_cached_token(token);
  // The streams hold `app` and `capture`: they end before those go, whatever fails.
  struct StopAtEnd {
    CaptureState& capture;
    ~StopAtEnd() {
      (void)stop_dual_capture(capture);
      sidecar::wait_for_tasks();
    }
  } stop_at_end{capture};
  ASSERT_TRUE(start_dual_capture(app, capture, auth, token).ok());
  std::this_thread::sleep_for(1s);

  const auto start = Clock::now();
  {
    std::vector<std::unique_ptr<Child>> players;
    for (const auto& [sink, file] :
         {std::pair{"micfeed", "interviewer"}, {"spk", "candidate"}, {"micfeed", "echo"}}) {
      players.push_back(std::make_unique<Child>(
          "/usr/bin/paplay",
          std::vector<std::string>{"-d", sink, dir.path.string() + "/" + file + ".wav"}));
    }
    std::this_thread::sleep_until(start + std::chrono::duration<double>(kKillAtS));
    server.kill();
    const auto killed = Clock::now();
    std::this_thread::sleep_until(killed + std::chrono::duration<double>(kOutageS));
    server.start();
    ASSERT_TRUE(server.wait_healthy()) << server.log();
    const auto back = Clock::now();

    // Both sides reconnect; then the rest of the script plays and its last words settle.
    const auto reconnected = [&](const std::string& role) -> std::optional<Clock::time_point> {
      for (const auto& c : app.connections())
        if (c.role == role && c.state == "connected" && c.at > killed) return c.at;
      return std::nullopt;
    };
    const auto until = Clock::now() + 90s;
    while ((!reconnected("interviewer") || !reconnected("candidate")) && Clock::now() < until)
      std::this_thread::sleep_for(100ms);
    for (const std::string role : {"interviewer", "candidate"}) {
      const auto at = reconnected(role);
      ASSERT_TRUE(at) << role << "\n" << server.log();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*at - back).count();
      std::printf("reconnect [%s]: %lld ms after the service answered again\n", role.c_str(),
                  static_cast<long long>(ms));
      ::testing::Test::RecordProperty("reconnect_ms_" + role, static_cast<int>(ms));
    }
    std::this_thread::sleep_until(start + std::chrono::duration<double>(kScript.back().at_s + 8));
  }
  ASSERT_TRUE(stop_dual_capture(capture).ok());
  sidecar::wait_for_tasks();

  // The page was told, and nothing gave up.
  std::vector<std::string> errors;
  std::map<std::string, std::vector<std::string>> states;
  std::map<std::string, std::vector<std::string>> finals;
  for (const auto& e : app.events()) {
    if (e.name == "capture-error") errors.push_back(e.payload.get<std::string>());
    if (e.name == "speech-connection") states[e.payload["role"]].push_back(e.payload["state"]);
    if (e.name == "transcript" && e.payload["isFinal"] == true)
      finals[e.payload["role"]].push_back(e.payload["text"]);
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (const std::string role : {"interviewer", "candidate"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(states[role], (std::vector<std::string>{"connected", "reconnecting", "connected"}));
    std::ostringstream seen;
    for (const auto& f : finals[role]) seen << "  " << f << "\n";
    SCOPED_TRACE("finals:\n" + seen.str());

    // Each line of this side in exactly one final, in script order: nothing lost to the outage
    // and nothing sent twice across it.
    int last = -1;
    for (const auto& line : kScript) {
      if (line.role != role) continue;
      std::vector<int> holders;
      for (size_t i = 0; i < finals[role].size(); ++i)
        if (heard(line.text, finals[role][i]) >= kHeard) holders.push_back(static_cast<int>(i));
      ASSERT_EQ(holders.size(), 1u) << line.text;
      EXPECT_GT(holders[0], last) << line.text;
      last = holders[0];
      std::printf(
          "[%s] %.0f%% of \"%s\"%s\n", role.c_str(),
          100 * heard(line.text, finals[role][holders[0]]), line.text.c_str(),
          line.at_s > kKillAtS && line.at_s < kKillAtS + kOutageS ? " (during the outage)" : "");
    }
    const std::set<std::string> distinct(finals[role].begin(), finals[role].end());
    EXPECT_EQ(distinct.size(), finals[role].size()) << "a final came twice";
  }
  // The speakers never carry the microphone: no interviewer line among the candidate's finals.
  // (The microphone does hear the candidate: such echo in the interviewer's finals is the
  // page's to drop, by its echo rule.)
  for (const auto& line : kScript) {
    if (line.role != "interviewer") continue;
    for (const auto& f : finals["candidate"]) EXPECT_LT(heard(line.text, f), kHeard) << f;
  }
  int echoes = 0;
  for (const auto& line : kScript)
    for (const auto& f : finals["interviewer"])
      if (line.role == "candidate" && heard(line.text, f) >= kHeard) ++echoes;
  std::printf("candidate lines heard again in the interviewer's finals (echo): %d\n", echoes);
}

}  // namespace
}  // namespace norvane
