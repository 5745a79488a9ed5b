#pragma once
// Settings of norvane-server: command-line flags, with environment variables as defaults.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"

namespace norvane::server {

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0 picks a free port (tests)
  std::string db_path;
  std::string auth_provider = "demo";  // "demo" or "workos" (the browser sign-in)
  std::int64_t token_ttl_s = 12 * 3600;
  std::int64_t refresh_ttl_s = 30 * 24 * 3600;
  std::int64_t code_ttl_s = 180;  // browser sign-in code
  bool dev_origin = false;        // also allow the front-end's development server
  // Names the API is also reached by (a LAN name, a proxy's), besides localhost and addresses.
  std::vector<std::string> public_hosts;
  // "https://host[:port]" (or http) browsers reach the web app by; empty: the Host they send.
  std::string public_url;
  http::Limits limits;      // request and connection bounds, worker threads
  int token_delay_ms = 25;  // pause between streamed suggestion tokens
  // Password hashes at once (64 MiB each); 0: one per processor.
  int hash_slots = 0;
  // The local speech service (WebSocket /v1/listen): on by default, on the API port + 1 (any
  // free port when the API port is 0); TLS when given a certificate and its key.
  bool speech = true;
  std::string speech_host = "127.0.0.1";
  int speech_port = -1;  // -1: derived from the API port
  std::string speech_cert, speech_key;
  int speech_max_streams = 0;       // streams at once; 0: default_speech_streams of this machine
  int speech_streams_per_user = 4;  // a capture takes two
  // Wall clock in milliseconds since the epoch; tests move it to expire codes and tokens.
  std::function<std::int64_t()> clock;

  std::int64_t now_ms() const;
};

// Default database file: $XDG_DATA_HOME/norvane/norvane.db, else ~/.local/share/norvane/.
std::string default_db_path(const std::map<std::string, std::string>& env);

// Streams the speech service allows unless told: each holds a decoder of about 90 MB, so half
// of the memory available at start (MemAvailable in `meminfo`, the text of /proc/meminfo) over
// 100 MiB, and no more than 8 per core (one decodes at a few percent of a core); 2 to 32.
int default_speech_streams(std::string_view meminfo, unsigned cores);

struct Command {
  std::string name;  // "serve", "user-add", "user-reset", "import-preps", "help"
  std::vector<std::string> args;
  bool password_stdin = false;
};

struct ParsedArgs {
  Settings settings;
  Command command;
};

// Throws std::invalid_argument with a message for the user on a bad flag or value.
ParsedArgs parse_args(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env);

extern const char* const kUsage;

}  // namespace norvane::server
