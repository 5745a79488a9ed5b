// norvane-server: serves the API, or manages users and preps in the database.

#include <fcntl.h>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "api.h"
#include "connection_table.h"
#include "crypto.h"
#include "off_limits.h"
#include "pocketsphinx_engine.h"
#include "prep_phrases.h"
#include "service.h"
#include "settings.h"
#include "signin.h"
#include "speech_keys.h"
#include "store.h"
#include "text.h"
#include "word_match.h"

extern char** environ;

namespace {

using namespace norvane::server;
namespace stt = norvane::stt;

constexpr const char* kFirstUser = "norvane_admin";

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// The database holds password hashes: only its owner may read it (SQLite gives the -wal and
// -shm files the main file's mode).
void prepare_db_file(const std::string& db_path) {
  auto dir = std::filesystem::path(db_path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  int fd = open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + db_path + ": " + std::strerror(errno));
  close(fd);
}

// Either read from standard input (so it never shows in a process list) or made up here.
std::string new_password(bool from_stdin, bool& generated) {
  generated = !from_stdin;
  if (!from_stdin) return random_password();
  std::string line;
  std::getline(std::cin, line);
  line = trim(line);
  if (auto refusal = password_refusal(line)) throw std::runtime_error(*refusal);
  return line;
}

int machine_speech_streams() {
  std::ifstream in("/proc/meminfo");
  const std::string meminfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return default_speech_streams(meminfo, std::thread::hardware_concurrency());
}

int user_command(Store& store, const Settings& s, const Command& c) {
  bool generated = false;
  std::string password = new_password(c.password_stdin, generated);
  const std::string& name = c.args[0];
  if (c.name == "user-add") {
    if (!store.add_user(name, hash_password(password), s.now_ms())) {
      std::cerr << "norvane-server: user \"" << name << "\" exists; use \"user reset\"\n";
      return 1;
    }
    std::cout << "Added user \"" << name << "\"";
  } else {
    if (!store.set_password(name, hash_password(password))) {
      std::cerr << "norvane-server: no user \"" << name << "\"\n";
      return 1;
    }
    std::cout << "New password for \"" << name << "\"; the old one and its sign-ins no longer work";
  }
  if (generated) std::cout << ".\nPassword: " << password << "\n(shown once; keep it)";
  std::cout << std::endl;
  return 0;
}

int import_command(Store& store, const Settings& s, const Command& c) {
  auto user = store.user_with_hash(c.args[0]);
  if (!user) {
    std::cerr << "norvane-server: no user \"" << c.args[0] << "\"\n";
    return 1;
  }
  std::ifstream in(c.args[1]);
  if (!in) {
    std::cerr << "norvane-server: cannot read " << c.args[1] << "\n";
    return 1;
  }
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    std::cerr << "norvane-server: " << c.args[1] << " is not valid JSON\n";
    return 1;
  }
  auto ids = store.add_preps(user->first.id, preps_from_import(j), s.now_ms());
  std::cout << "Imported " << ids.size() << " prep(s) for \"" << c.args[0] << "\"" << std::endl;
  return 0;
}

int serve(Store& store, const Settings& s) {
  // Connections held open by clients are bounded per listener, not by a default of 1,024 files.
  spdlog::info("up to {} open files", norvane::net::raise_open_files_limit());
  // Servers sharing a database may start together: only the one whose user was stored tells.
  std::string password;
  if (store.user_count() == 0 &&
      store.add_user(kFirstUser, hash_password(password = random_password()), s.now_ms())) {
    std::cout << "First start: created user \"" << kFirstUser << "\" with password: " << password
              << "\nIt is shown only now. Reset it with: norvane-server user reset " << kFirstUser
              << std::endl;
  }

  // Signals are taken by one thread with sigwait, so stopping never runs in a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The local speech service; the API hands each sign-in keys of its own.
  SpeechKeys speech_keys(store, [&s] { return s.now_ms(); });
  std::unique_ptr<stt::SpeechService> speech;  // stops before the keys it checks go
  SpeechKeyIssuer issue_speech_key;
  if (s.speech) {
    try {
      stt::SpeechServiceOptions o;
      o.host = s.speech_host;
      o.port = static_cast<uint16_t>(s.speech_port);
      o.cert_file = s.speech_cert;
      o.key_file = s.speech_key;
      o.key_holder = [&speech_keys](std::string_view key) -> std::optional<std::string> {
        if (auto user = speech_keys.holder(key)) return std::to_string(*user);
        return std::nullopt;
      };
      o.max_streams_per_holder = s.speech_streams_per_user;
      // The key's holder and their open interview: its prep is what this stream will hear.
      o.phrases_for = [&speech_keys, &store](std::string_view key, std::string_view side) {
        std::vector<stt::BiasPhrase> out;
        const auto user = speech_keys.holder(key);
        if (!user) return out;
        const auto session = store.open_session(*user);
        if (session && session->prep) out = prep_phrases(*session->prep, side);
        return out;
      };
      stt::DecoderLimits limits;
      limits.max_in_use =
          s.speech_max_streams > 0 ? s.speech_max_streams : machine_speech_streams();
      speech = std::make_unique<stt::SpeechService>(o, stt::make_pocketsphinx_engine({}, limits));
      spdlog::info("speech service listening on {} (at most {} streams at once)", speech->url(),
                   limits.max_in_use);
      issue_speech_key = [&speech_keys](const User&, const std::string& access_digest) {
        return speech_keys.issue(access_digest);
      };
    } catch (const std::exception& e) {
      spdlog::warn("local speech service not started: {}", e.what());
    }
  }

  ApiServer server(s, store, issue_speech_key, norvane::web_app_files());
  server.bind();
  spdlog::info("norvane-server listening on {} (sign-in: {}, database: {})", server.base_url(),
               s.auth_provider, redact_db_target(s.db_path));
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    spdlog::info("stopping (signal {})", sig);
    server.stop();
  });
  server.run();
  // run() also returns when the listener fails; wake the waiter so it can be joined.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("norvane-server"));
  try {
    auto parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc), environment());
    const Command& c = parsed.command;
    if (c.name == "help") {
      std::cout << kUsage;
      return 0;
    }
    init_crypto();
    // The copilot's rules are read now: a broken data file stops the start, not a call.
    OffLimitsRules::builtin();
    Lexicon::builtin();
    if (!is_postgresql_url(parsed.settings.db_path)) prepare_db_file(parsed.settings.db_path);
    Store store(parsed.settings.db_path);
    if (c.name == "user-add" || c.name == "user-reset")
      return user_command(store, parsed.settings, c);
    if (c.name == "import-preps") return import_command(store, parsed.settings, c);
    return serve(store, parsed.settings);
  } catch (const std::invalid_argument& e) {
    std::cerr << "norvane-server: " << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "norvane-server: " << e.what() << "\n";
    return 1;
  }
}
