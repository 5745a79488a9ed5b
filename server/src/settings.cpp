#include "settings.h"

#include "site_origin.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "db.h"
#include "text.h"

namespace norvane::server {

const char* const kUsage = R"(norvane-server: the local reference backend of Norvane.

Usage:
  norvane-server [options]                       serve the API (default)
  norvane-server [options] user add NAME         add a user; prints a random password once
  norvane-server [options] user reset NAME       give a user a new random password
  norvane-server [options] import-preps NAME FILE.json
                                                 add preps from a JSON file to a user

Options:
  --listen HOST:PORT   address to serve on (default 127.0.0.1:8787)
  --db PATH|URL        SQLite database file (default $XDG_DATA_HOME/norvane/norvane.db),
                       or a PostgreSQL database: postgresql://USER:PASSWORD@HOST:PORT/NAME
                       (default DATABASE_URL when set)
  --auth-provider P    "demo" (password form in the panel) or "workos" (browser sign-in);
                       default from AUTH_PROVIDER, else demo
  --token-ttl SECONDS  lifetime of access tokens (default NORVANE_TOKEN_TTL or 43200)
  --dev                also allow the front-end development server http://localhost:5173
  --public-host NAME   a name clients reach the API by besides localhost and IP addresses
                       (repeatable; also NORVANE_PUBLIC_HOST, comma-separated)
  --public-url URL     the address browsers reach the web app by, e.g. https://norvane.example
                       behind a TLS proxy: the web sign-in returns there and cookies are
                       Secure when it is https (also NORVANE_PUBLIC_URL)
  --trusted-proxy ADDR a load balancer's address: requests through it are counted (sign-in
                       failures) under the client it names in X-Forwarded-For, and are over
                       https when it says so in X-Forwarded-Proto (repeatable; also
                       NORVANE_TRUSTED_PROXY, comma-separated)
  --password-stdin     with "user add"/"user reset": read the password from standard input
                       (12 characters at least)
  --speech-listen HOST:PORT
                       address of the local speech service (default: the API port + 1)
  --speech-cert FILE --speech-key FILE
                       serve the speech service over TLS (wss://) with this certificate
  --speech-max-streams N
                       speech streams at once (default: sized to the memory, 2 to 32);
                       more are refused with 503
  --speech-streams-per-user N
                       speech streams one user may hold open (default 4); more get 429
  --no-speech          do not start the local speech service
)";

std::int64_t Settings::now_ms() const {
  if (clock) return clock();
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string default_db_path(const std::map<std::string, std::string>& env) {
  auto get = [&](const char* k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  std::string base = get("XDG_DATA_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = get("HOME");
    if (home.empty()) throw std::invalid_argument("HOME is not set; pass --db PATH");
    base = home + "/.local/share";
  }
  return base + "/norvane/norvane.db";
}

int default_speech_streams(std::string_view meminfo, unsigned cores) {
  constexpr std::string_view kField = "MemAvailable:";
  constexpr std::int64_t kDecoderKiB = 100 * 1024;
  std::int64_t available_kib = 0;
  if (auto at = meminfo.find(kField); at != std::string_view::npos) {
    auto rest = meminfo.substr(at + kField.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    for (char c : rest.substr(0, rest.find_first_not_of("0123456789"))) {
      available_kib = available_kib * 10 + (c - '0');
      if (available_kib > (std::int64_t{1} << 40)) break;
    }
  }
  const std::int64_t by_memory = available_kib / 2 / kDecoderKiB;
  const std::int64_t by_cpu = 8 * static_cast<std::int64_t>(std::max(1u, cores));
  return static_cast<int>(std::clamp<std::int64_t>(std::min(by_memory, by_cpu), 2, 32));
}

namespace {

std::int64_t parse_int(const std::string& s, const char* what, std::int64_t lo, std::int64_t hi) {
  auto v = parse_whole_number(s, lo, hi);
  if (!v) throw std::invalid_argument(std::string("invalid ") + what + ": " + s);
  return *v;
}

void set_provider(Settings& s, const std::string& v) {
  if (v != "demo" && v != "workos") {
    throw std::invalid_argument("auth provider must be \"demo\" or \"workos\", not \"" + v + "\"");
  }
  s.auth_provider = v;
}

// A DNS name, stored lower case: requests naming any other are refused.
void add_public_host(Settings& s, std::string name) {
  name = trim(name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  bool ok = !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-';
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  if (!ok) throw std::invalid_argument("invalid public host name: " + name);
  s.public_hosts.push_back(name);
}

// The address browsers reach the web app by; its host is one of the public hosts.
void set_public_url(Settings& s, const std::string& text) {
  auto url = parse_public_url(trim(text));
  if (!url) {
    throw std::invalid_argument(
        "--public-url needs an http:// or https:// address without a path: " + text);
  }
  s.public_url = *url;
  const std::string host = public_url_host(*url);
  if (!http::ip_address(host)) add_public_host(s, host);
}

void add_trusted_proxy(Settings& s, const std::string& text) {
  auto address = http::ip_address(trim(text));
  if (!address) throw std::invalid_argument("--trusted-proxy needs an IP address: " + text);
  s.limits.trusted_proxies.push_back(*address);
}

// Each item of a comma-separated list; empty ones are skipped.
void for_each_listed(const std::string& list, const std::function<void(const std::string&)>& f) {
  for (size_t pos = 0; pos <= list.size();) {
    size_t comma = std::min(list.find(',', pos), list.size());
    if (comma > pos) f(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
}

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env) {
  ParsedArgs out;
  Settings& s = out.settings;
  if (auto it = env.find("AUTH_PROVIDER"); it != env.end() && !it->second.empty()) {
    set_provider(s, it->second);
  }
  if (auto it = env.find("NORVANE_TOKEN_TTL"); it != env.end() && !it->second.empty()) {
    s.token_ttl_s = parse_int(it->second, "NORVANE_TOKEN_TTL", 60, 365LL * 24 * 3600);
  }
  if (auto it = env.find("NORVANE_PUBLIC_HOST"); it != env.end()) {
    for_each_listed(it->second, [&s](const std::string& name) { add_public_host(s, name); });
  }
  if (auto it = env.find("NORVANE_PUBLIC_URL"); it != env.end() && !it->second.empty()) {
    set_public_url(s, it->second);
  }
  if (auto it = env.find("NORVANE_TRUSTED_PROXY"); it != env.end()) {
    for_each_listed(it->second, [&s](const std::string& a) { add_trusted_proxy(s, a); });
  }

  std::vector<std::string> words;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= argv.size()) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--listen" || a == "--speech-listen") {
      const std::string& v = value();
      size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0) {
        throw std::invalid_argument(a + " wants HOST:PORT, not " + v);
      }
      std::string host = v.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      int port = static_cast<int>(parse_int(v.substr(colon + 1), "port", 0, 65535));
      (a == "--listen" ? s.host : s.speech_host) = host;
      (a == "--listen" ? s.port : s.speech_port) = port;
    } else if (a == "--speech-cert") {
      s.speech_cert = value();
    } else if (a == "--speech-key") {
      s.speech_key = value();
    } else if (a == "--speech-max-streams") {
      s.speech_max_streams = static_cast<int>(parse_int(value(), "--speech-max-streams", 1, 1024));
    } else if (a == "--speech-streams-per-user") {
      s.speech_streams_per_user =
          static_cast<int>(parse_int(value(), "--speech-streams-per-user", 1, 1024));
    } else if (a == "--no-speech") {
      s.speech = false;
    } else if (a == "--db") {
      s.db_path = value();
    } else if (a == "--auth-provider") {
      set_provider(s, value());
    } else if (a == "--token-ttl") {
      s.token_ttl_s = parse_int(value(), "--token-ttl", 60, 365LL * 24 * 3600);
    } else if (a == "--public-host") {
      add_public_host(s, value());
    } else if (a == "--public-url") {
      set_public_url(s, value());
    } else if (a == "--trusted-proxy") {
      add_trusted_proxy(s, value());
    } else if (a == "--dev") {
      s.dev_origin = true;
    } else if (a == "--password-stdin") {
      out.command.password_stdin = true;
    } else if (a == "-h" || a == "--help") {
      out.command.name = "help";
      return out;
    } else if (a.starts_with("--")) {
      throw std::invalid_argument("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (s.db_path.empty()) {
    auto url = env.find("DATABASE_URL");
    if (url != env.end() && !url->second.empty()) {
      if (!is_postgresql_url(url->second)) {
        throw std::invalid_argument("DATABASE_URL is not a postgresql:// or postgres:// URL");
      }
      s.db_path = url->second;
    } else {
      s.db_path = default_db_path(env);
    }
  }
  if (s.speech_port < 0) s.speech_port = s.port == 0 || s.port == 65535 ? 0 : s.port + 1;
  if (s.speech_cert.empty() != s.speech_key.empty()) {
    throw std::invalid_argument("--speech-cert and --speech-key go together");
  }

  Command& c = out.command;
  if (words.empty()) {
    c.name = "serve";
  } else if (words[0] == "user" && words.size() == 3 &&
             (words[1] == "add" || words[1] == "reset")) {
    c.name = "user-" + words[1];
    c.args = {words[2]};
  } else if (words[0] == "import-preps" && words.size() == 3) {
    c.name = "import-preps";
    c.args = {words[1], words[2]};
  } else {
    throw std::invalid_argument("unknown command: " + words[0]);
  }
  if (c.password_stdin && c.name != "user-add" && c.name != "user-reset") {
    throw std::invalid_argument("--password-stdin goes with \"user add\" or \"user reset\"");
  }
  return out;
}

}  // namespace norvane::server
