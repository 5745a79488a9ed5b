#pragma once
// The API's HTTP layer: plain request and response types, routes by method and path pattern,
// and a server that bounds every request (head size, header count, body size, time to send it)
// and the connections it holds. No Beast type here: Beast stays in http_server.cpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::server::http {

struct Request {
  std::string method;                              // as sent: "GET", "POST", ...
  std::string target;                              // path and query as sent
  std::string path;                                // percent-decoded, without the query
  std::multimap<std::string, std::string> params;  // query, then a form body's fields
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;
  bool via_trusted_proxy = false;    // the peer is one of Limits::trusted_proxies
  std::vector<std::string> matches;  // the route pattern's groups; [0] is the whole path
  unsigned version = 11;             // 10 or 11

  // Case-insensitive; the first value, "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  bool has_param(std::string_view key) const;
  std::string param(std::string_view key) const;
};

// One piece of a streamed body, sent `after` the piece before it.
struct StreamPiece {
  std::chrono::milliseconds after{0};
  std::string text;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body sent in pieces (chunked) after the head, paced by a timer on the network thread: a
  // stream that waits holds no worker.
  std::optional<std::vector<StreamPiece>> stream;
  // Kept until the reply has been written or the client left (a slot the handler counted).
  std::shared_ptr<void> hold;

  void set_header(std::string name, std::string value);  // adds; Set-Cookie may repeat
  std::string header(std::string_view name) const;
  void set_content(std::string content, std::string content_type);
  void set_redirect(const std::string& url, int status);
  void set_stream(std::string content_type, std::vector<StreamPiece> pieces);
};

using Handler = std::function<void(const Request&, Response&)>;

// The bounds every request and connection is held to.
struct Limits {
  std::size_t max_head_bytes = 16 * 1024;  // request line and headers: 431 beyond
  std::size_t max_header_count = 100;      // 431 beyond
  std::size_t max_body_bytes = 1 << 20;    // 413 beyond; a prep import is the largest body
  // From a request's first byte to its last: a client that trickles is dropped.
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};    // a kept-alive connection between requests
  std::chrono::milliseconds write_timeout{10000};  // each write of a reply or a stream's piece
  int max_connections = 256;
  int max_connections_per_address = 64;
  // Load balancers in front of this server (addresses in ip_address's form): their connections
  // count against max_connections only, and a request through one is from the client it names.
  std::vector<std::string> trusted_proxies;
  int io_threads = 2;  // accept, read and write only; never blocked by a handler
  int workers = 16;    // handlers that touch the database, hash passwords or stream
};

// Where a handler runs.
enum class Run {
  kWorker,  // on the worker pool
  kInline,  // on a network thread: only for answers that never block (health, settings)
};

// The pure parts of reading a request, apart from the sockets.
std::string percent_decode(std::string_view s, bool plus_is_space);
void parse_query(std::string_view query, std::multimap<std::string, std::string>& out);
// True when a Host header names this server in a way no outside name lookup decides: localhost,
// an IP address, or one of `names` (lower case); any port. A DNS-rebound page sends its own name.
bool host_allowed(std::string_view host, const std::vector<std::string>& names);

// An IPv4 or IPv6 address (brackets allowed around the latter) in its usual text form, or
// nothing.
std::optional<std::string> ip_address(std::string_view text);
// Whom a request is from: the peer, unless the peer is a trusted proxy; then the address it
// added to X-Forwarded-For (`forwarded`: the header's values in order), or further left while
// that too is a trusted proxy. An entry that is no address leaves it at the proxy before it.
std::string client_address(const std::string& peer, const std::vector<std::string>& forwarded,
                           const std::vector<std::string>& trusted_proxies);

class Server {
 public:
  explicit Server(Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` is a regular expression the whole decoded path must match; HEAD uses GET's.
  void route(std::string method, const std::string& pattern, Handler handler,
             Run run = Run::kWorker);
  // Runs on a network thread before routing; true when it answered the request itself.
  void before(std::function<bool(const Request&, Response&)> f);
  // Runs after every routed handler, before the head goes out.
  void after(std::function<void(const Request&, Response&)> f);
  // Gives a body to an error reply that has none (the layer's own refusals included).
  void on_error(std::function<void(Response&)> f);

  // Listens with the system's largest backlog; SO_REUSEADDR only, so a port another server
  // holds fails here. Returns the port. Throws std::runtime_error with the reason.
  int bind(const std::string& host, int port);
  // Serves until stop(), on this thread and io_threads - 1 more.
  void run();
  // Closes the listener and every connection; lets running handlers finish. Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::server::http
