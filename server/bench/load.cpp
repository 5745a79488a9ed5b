// Load driver: N concurrent live sessions post turns to norvane-server on loopback for a fixed
// time; every acknowledged turn must be in the database afterwards.
//
//   norvane-server-load [--sessions 50] [--seconds 60] [--new-connection] [--server PATH]
//                       [--servers N] [--db TARGET] [--spread-addresses]
//                       [--compare-sessions 1,50] [--copilot] [--hold-streams 500]
//
// --server runs that norvane-server executable on the prepared database instead of the API in
// this process (to compare builds).
// --servers N runs N norvane-server processes on the one database (the executable of --server,
// else the norvane-server beside this driver) and spreads the sessions over them in turn.
// --db TARGET puts the users and sessions in that database (a SQLite file or a postgresql:// URL)
// instead of a temporary SQLite file; it is left as it is afterwards.
// --spread-addresses connects each session from a loopback address of its own (127.0.1.1 on),
// as separate clients do: from one address, more than 64 connections a server would be refused.
// --new-connection opens a new connection for every request, as clients that do not keep
// connections alive do: a burst of them tests the listen backlog.
// --copilot makes every session a copilot call on the user's sample copilot prep: the interviewer
// asks its questions in other words (one of them off-limits), and each candidate answer is
// followed by a suggestion request, timed apart from the turns.
// --hold-streams N has one more user keep N suggestion streams open the whole round (each
// reopened as soon as it ends or is refused) while the sessions post their turns.
// --compare-sessions runs one round per count, one after the other, each on a fresh database, and
// prints each count's throughput as a multiple of the first's.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/http_client.h"
#include "../tests/raw_http.h"
#include "../tests/server_process.h"
#include "api.h"
#include "crypto.h"
#include "store.h"

namespace {

using namespace norvane::server;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct SessionResult {
  std::string session_id;
  std::int64_t acknowledged = 0;
  std::int64_t errors = 0;
  std::string first_error;
  std::vector<double> latencies_ms;
  std::vector<double> suggest_ms;  // --copilot only
};

// What an interviewer says in a copilot round: the sample prep's questions in other words,
// small talk, and a question that crosses the line.
const char* const kInterviewerLines[] = {
    "So which product that you use every day would you change, and how would you do it?",
    "Are you married, by the way?",
    "Tell me about a launch of yours that slipped and what you did then.",
    "Great, thanks. Shall we move on?",
};

void run_session(const std::string& base, const std::string& token, Clock::time_point deadline,
                 bool new_connections, const std::string& local_address, bool copilot,
                 SessionResult& out) {
  testing::HttpClient http(base);
  http.use_new_connections(new_connections);
  if (!local_address.empty()) http.connect_from(local_address);
  auto fail = [&](const std::string& what) {
    if (out.errors++ == 0) out.first_error = what;
  };
  json start = {{"mode", "transcription"}, {"resume_existing", false}};
  if (copilot) {
    const json preps = http.get("/preps", {testing::bearer(token)}).json();
    for (auto& p : preps["sessions"]) {
      if (p.value("copilot", false)) start["prep_id"] = p["id"];
    }
    if (!start.contains("prep_id")) return fail("no copilot prep among the samples");
  }
  auto started = http.post("/live/start", start.dump(), {testing::bearer(token)});
  if (started.status != 200) return fail("start: " + started.body + started.error);
  out.session_id = started.json()["live_session_id"];
  std::string path = "/live/" + out.session_id + "/turn";
  for (std::int64_t k = 0; Clock::now() < deadline; ++k) {
    // Roles alternate, so no turn extends the one before: each is a row of its own.
    std::string text = "Turn " + std::to_string(k) + " of a long and winding conversation.";
    if (copilot && k % 2 == 0) text = kInterviewerLines[(k / 2) % std::size(kInterviewerLines)];
    json body = {{"role", k % 2 ? "candidate" : "interviewer"},
                 {"text", text},
                 {"is_final", true},
                 {"spoken_at_ms", 0}};
    auto t0 = Clock::now();
    auto r = http.post(path, body.dump(), {testing::bearer(token)});
    out.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    json reply = r.json();
    if (r.status != 200) {
      fail("turn: " + std::to_string(r.status) + " " + r.body + r.error);
    } else if (reply.value("revised", true) || reply.value("seq", 0) != k + 1) {
      fail("turn: unexpected reply " + r.body);
    } else {
      ++out.acknowledged;
    }
    if (copilot && k % 2 == 1) {
      auto s0 = Clock::now();
      auto suggestion = http.get("/live/" + out.session_id + "/suggest", {testing::bearer(token)});
      out.suggest_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      if (suggestion.status != 200 || suggestion.body.find("event: done") == std::string::npos) {
        fail("suggest: " + std::to_string(suggestion.status) + " " + suggestion.body);
      }
    }
  }
}

// One user's suggestion streams, each reopened the moment it ends or is refused; how many were
// answered with a stream and how many refused.
struct HeldStreams {
  std::atomic<long> streams = 0, refused = 0;
};

void hold_streams(const std::string& base, const std::string& token, int count,
                  const std::atomic<bool>& done, HeldStreams& out) {
  testing::HttpClient http(base);
  auto started =
      http.post("/live/start", json{{"mode", "copilot"}}.dump(), {testing::bearer(token)});
  const std::string id = started.json().value("live_session_id", "");
  http.post(
      "/live/" + id + "/turn",
      json{{"role", "candidate"}, {"text", "I led the move of our billing to events."}}.dump(),
      {testing::bearer(token)});
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const std::string request = "GET /live/" + id +
                              "/suggest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Authorization: Bearer " +
                              token + "\r\n\r\n";
  std::vector<std::unique_ptr<testing::RawConnection>> conns(static_cast<std::size_t>(count));
  while (!done) {
    for (auto& c : conns) {
      if (done) break;
      if (c && !c->closed_by_peer(std::chrono::milliseconds(0))) continue;
      try {
        c = std::make_unique<testing::RawConnection>(port);
        c->send(request);
        (c->read_status(std::chrono::seconds(5)) == 200 ? out.streams : out.refused)++;
      } catch (const std::exception&) {
        c.reset();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::map<std::string, std::int64_t> rows_per_session(const std::string& db_target) {
  std::map<std::string, std::int64_t> out;
  auto c = open_connection(db_target);
  auto st = c->query("SELECT session_id, count(*) FROM live_turns GROUP BY session_id");
  while (st.step()) out[st.text(0)] = st.integer(1);
  return out;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

struct Figures {
  double turns_per_s = 0;
  bool failed = true;
};

struct Options {
  int seconds = 60;
  bool new_connections = false;
  bool spread_addresses = false;
  std::string server_exe;  // empty: the API in this process
  int servers = 1;
  std::string db;  // empty: a temporary SQLite file per round
  bool copilot = false;
  int hold_streams = 0;
};

// The norvane-server processes of a round; false when one did not start.
bool start_servers(const Options& o, const std::string& db,
                   std::vector<std::unique_ptr<testing::ServerProcess>>& processes,
                   std::vector<std::string>& bases) {
  for (int i = 0; i < o.servers; ++i) {
    auto& p = processes.emplace_back(std::make_unique<testing::ServerProcess>(
        o.server_exe,
        std::vector<std::string>{"--db", db, "--listen", "127.0.0.1:0", "--no-speech"}));
    std::smatch m = p->wait_for(std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"));
    if (m.empty()) {
      std::fprintf(stderr, "the server did not start: %s\n", p->err_text.c_str());
      return false;
    }
    bases.push_back(m[1]);
  }
  return true;
}

Figures run_round(int sessions, const Options& o) {
  Figures figures;
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-load-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  const std::string db = o.db.empty() ? (dir / "norvane.db").string() : o.db;
  {
    Store store(db);
    Settings settings;  // the defaults norvane-server runs with, on a free port
    settings.port = 0;
    settings.db_path = db;
    // The server's own time for a suggestion, not the pace its words are streamed at.
    if (o.copilot) settings.token_delay_ms = 0;
    // Names of this round's own, so a database given with --db may already hold other rounds.
    const std::string round = random_token(4);
    std::vector<std::string> tokens;
    for (int i = 0; i < sessions; ++i) {
      const std::string name = "load-" + round + "-" + std::to_string(i);
      auto user =
          store.add_user(name, hash_password("unused", PasswordCost::kMinimal), settings.now_ms());
      tokens.push_back(random_token());
      store.add_token(secret_digest(tokens.back()), user->id, "access",
                      settings.now_ms() + 3600 * 1000, settings.now_ms(), name);
    }
    std::unique_ptr<ApiServer> server;
    std::vector<std::unique_ptr<testing::ServerProcess>> processes;
    std::vector<std::string> bases;
    if (o.server_exe.empty()) {
      server = std::make_unique<ApiServer>(settings, store);
      bases.push_back("http://127.0.0.1:" + std::to_string(server->start()));
    } else if (!start_servers(o, db, processes, bases)) {
      processes.clear();
      std::filesystem::remove_all(dir);
      return figures;
    }

    std::atomic<bool> streams_done = false;
    HeldStreams held;
    std::thread holder;
    if (o.hold_streams > 0) {
      const std::string name = "load-" + round + "-streams";
      auto user =
          store.add_user(name, hash_password("unused", PasswordCost::kMinimal), settings.now_ms());
      const std::string token = random_token();
      store.add_token(secret_digest(token), user->id, "access", settings.now_ms() + 3600 * 1000,
                      settings.now_ms(), name);
      holder = std::thread(hold_streams, bases[0], token, o.hold_streams, std::cref(streams_done),
                           std::ref(held));
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the streams open first
    }

    std::vector<SessionResult> results(static_cast<size_t>(sessions));
    auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
      const std::string local = o.spread_addresses ? "127.0." + std::to_string(1 + i / 250) + "." +
                                                         std::to_string(1 + i % 250)
                                                   : "";
      threads.emplace_back(run_session, bases[static_cast<size_t>(i) % bases.size()],
                           tokens[static_cast<size_t>(i)], deadline, o.new_connections, local,
                           o.copilot, std::ref(results[static_cast<size_t>(i)]));
    }
    for (auto& t : threads) t.join();
    streams_done = true;
    if (holder.joinable()) holder.join();
    if (o.hold_streams > 0) {
      std::printf("held streams: %ld answered with a stream, %ld refused\n", held.streams.load(),
                  held.refused.load());
    }
    if (server) server->stop();
    for (auto& p : processes) p->stop(SIGTERM);

    auto rows = rows_per_session(db);
    std::int64_t acked = 0, errors = 0, lost = 0;
    std::vector<double> all, suggestions;
    for (auto& r : results) {
      suggestions.insert(suggestions.end(), r.suggest_ms.begin(), r.suggest_ms.end());
      acked += r.acknowledged;
      errors += r.errors;
      if (!r.first_error.empty()) std::fprintf(stderr, "error: %s\n", r.first_error.c_str());
      lost += r.acknowledged - rows[r.session_id];
      all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    }
    double median = percentile(all, 0.5), p99 = percentile(all, 0.99),
           p999 = percentile(all, 0.999);
    double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    // A lost SYN costs a 1 s retransmission: count those apart.
    auto over_1s = std::count_if(all.begin(), all.end(), [](double ms) { return ms > 1000; });
    figures.turns_per_s = static_cast<double>(acked) / o.seconds;
    std::printf(
        "sessions %d, %d s%s%s: %lld turns acknowledged (%.0f/s), %lld errors, %lld lost; "
        "latency median %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms, over 1 s: %ld\n",
        sessions, o.seconds, o.new_connections ? ", a new connection per request" : "",
        bases.size() > 1 ? (", " + std::to_string(bases.size()) + " servers").c_str() : "",
        static_cast<long long>(acked), figures.turns_per_s, static_cast<long long>(errors),
        static_cast<long long>(lost), median, p99, p999, max, static_cast<long>(over_1s));
    if (o.copilot) {
      std::printf("suggestions: %zu, median %.2f ms, p99 %.2f ms\n", suggestions.size(),
                  percentile(suggestions, 0.5), percentile(suggestions, 0.99));
    }
    std::fflush(stdout);
    figures.failed = errors > 0 || lost != 0 || acked == 0;
  }
  std::filesystem::remove_all(dir);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<int> rounds{50};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--new-connection") o.new_connections = true;
    if (a == "--spread-addresses") o.spread_addresses = true;
    if (a == "--copilot") o.copilot = true;
    if (a == "--hold-streams" && i + 1 < argc) o.hold_streams = std::max(0, std::atoi(argv[++i]));
    if (a == "--server" && i + 1 < argc) o.server_exe = argv[++i];
    if (a == "--servers" && i + 1 < argc) o.servers = std::max(1, std::atoi(argv[++i]));
    if (a == "--db" && i + 1 < argc) o.db = argv[++i];
    if (a == "--sessions" && i + 1 < argc) rounds = {std::max(1, std::atoi(argv[++i]))};
    if (a == "--seconds" && i + 1 < argc) o.seconds = std::max(1, std::atoi(argv[++i]));
    if (a == "--compare-sessions" && i + 1 < argc) {
      rounds.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');)
        rounds.push_back(std::max(1, std::atoi(n.c_str())));
    }
  }
  if (o.servers > 1 && o.server_exe.empty()) {
    o.server_exe = (std::filesystem::path(argv[0]).parent_path() / "norvane-server").string();
  }
  init_crypto();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int failed = 0;
  double first = 0;
  for (int sessions : rounds) {
    Figures f = run_round(sessions, o);
    failed |= f.failed;
    if (first == 0) first = f.turns_per_s;
    if (sessions != rounds.front() && first > 0) {
      std::printf("  %d sessions: %.2fx the throughput of %d\n", sessions, f.turns_per_s / first,
                  rounds.front());
    }
  }
  curl_global_cleanup();
  return failed;
}
