// Beast lives in this file only. Each connection is one coroutine on its own strand: read one
// bounded request, run its handler (on the worker pool unless it is marked inline), write the
// reply. A streamed body's pieces are written on the strand while its worker waits for each.
#include <utility>

#include "http_server.h"

#include "connection_table.h"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace norvane::server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// Routes are tried in registration order, and the pattern must match the whole decoded path.
struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  Run run;
};

// One open connection: the table's bookkeeping and the stream.
struct Connection : net::Tracked {
  Connection(tcp::socket s, std::string addr) : Tracked(std::move(addr)), stream(std::move(s)) {}
  beast::tcp_stream stream;
};

// The status of a request the layer refuses while reading it; 0: just close.
int refusal_status(const beast::error_code& ec) {
  // HTTP parse errors other than those listed give 400. Socket errors such as timeouts or resets
  // belong to another category and give 0, so the connection closes without a reply.
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() ? 400 : 0;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && beast::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

struct Server::Impl {
  // Both the I/O context and the worker pool get at least one thread. The acceptor runs on its own
  // strand.
  explicit Impl(Limits l)
      : limits(l),
        table(l.max_connections, l.max_connections_per_address, l.trusted_proxies),
        io(std::max(1, l.io_threads)),
        workers(static_cast<std::size_t>(std::max(1, l.workers))),
        acceptor(asio::make_strand(io)) {}

  // Waits for the handlers still queued or running on the worker pool before the members are
  // destroyed.
  ~Impl() { workers.join(); }

  Limits limits;
  std::vector<Route> routes;
  std::function<bool(const Request&, Response&)> before;
  std::function<void(const Request&, Response&)> after;
  std::function<void(Response&)> on_error;

  net::ConnectionTable table;
  net::LogLimiter accept_log;
  std::mutex mutex;  // guards `running`
  bool running = false;
  std::condition_variable run_ended;

  asio::io_context io;
  asio::thread_pool workers;
  tcp::acceptor acceptor;

  // The table may evict another connection to make room. Its close is posted to that connection's
  // own strand, because the stream is used only there.
  bool admit(const std::shared_ptr<Connection>& c) {
    auto a = table.admit(c);
    if (auto evicted = std::static_pointer_cast<Connection>(a.evicted)) {
      asio::post(evicted->stream.get_executor(), [evicted] { evicted->stream.close(); });
    }
    return a.admitted;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      // Each accepted socket gets its own strand, and that connection's coroutines all run on it.
      tcp::socket socket(asio::make_strand(io));
      co_await acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
      // stop() closes the acceptor, which ends the loop.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of file descriptors and the like: wait a moment rather than spin.
        std::uint64_t skipped = 0;
        // Rate-limited: skipped counts the failures not logged since the last report.
        if (accept_log.allow(std::chrono::steady_clock::now(), skipped)) {
          spdlog::warn("accept: {} ({} more since the last report)", ec.message(), skipped);
        }
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      // Head and body may go out in separate writes: without this, Nagle holds the body back
      // until the client's delayed ACK, about 40 ms on every reply.
      socket.set_option(tcp::no_delay(true), ec);
      auto remote = socket.remote_endpoint(ec);
      // The peer has already gone, so its socket is simply dropped.
      if (ec) continue;
      auto c = std::make_shared<Connection>(std::move(socket), remote.address().to_string());
      auto executor = c->stream.get_executor();
      if (admit(c)) {
        asio::co_spawn(executor, serve(c), asio::detached);
      } else {
        // A connection over the limits still gets a short 503 rather than a silent close.
        asio::co_spawn(executor, refuse_busy(c), asio::detached);
      }
    }
  }

  Response refusal(int status) {
    Response res;
    res.status = status;
    // on_error may fill in the body and headers of the refusal.
    if (on_error) on_error(res);
    return res;
  }

  asio::awaitable<bool> write_reply(Connection& c, Response& res, unsigned version, bool keep_alive,
                                    bool head_only) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) out.insert(name, value);
    out.keep_alive(keep_alive);
    // No Content-Length for 1xx, 204 or 304, since those replies carry no body. For HEAD the
    // length of the full body is still sent.
    if (res.status >= 200 && res.status != 204 && res.status != 304) {
      out.content_length(res.body.size());
    }
    if (!head_only) out.body() = std::move(res.body);
    beast::error_code ec;
    c.stream.expires_after(limits.write_timeout);
    co_await bhttp::async_write(c.stream, out, redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Over the connection limits: a short 503, and the connection is not read at all.
  asio::awaitable<void> refuse_busy(std::shared_ptr<Connection> c) {
    Response res = refusal(503);
    res.set_header("Retry-After", "1");
    // HTTP/1.1 is assumed because nothing of the request has been read.
    co_await write_reply(*c, res, 11, false, false);
    c->stream.close();
  }

  // After a refusal mid-request: stop sending, then read and drop what the client still sends
  // for a moment (bounded), so it sees the reply rather than a reset.
  asio::awaitable<void> close_gently(Connection& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(std::chrono::seconds(1));
    std::array<char, 4096> drop;
    // The drain is capped at 1 MiB and by the one-second deadline. Any error, including end of
    // stream or the timeout, ends it.
    for (std::size_t total = 0; !ec && total < (1u << 20);) {
      total +=
          co_await c.stream.async_read_some(asio::buffer(drop), redirect_error(use_awaitable, ec));
    }
    c.stream.close();
  }

  const Route* find_route(Request& req) const {
    // HEAD is routed as GET: the same handler runs, and the writers then skip the body.
    const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
    for (const Route& r : routes) {
      std::smatch m;
      if (r.method == method && std::regex_match(req.path, m, r.pattern)) {
        // matches[0] is the whole path, followed by the pattern's groups.
        req.matches.assign(m.begin(), m.end());
        return &r;
      }
    }
    return nullptr;
  }

  // An exception replaces the reply with a bare 500, dropping any headers already set; one_request
  // then lets on_error fill in its body.
  static void call(const Handler& handler, const Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      spdlog::error("{} {}: {}", req.method, req.path, e.what());
      res = Response{};
      res.status = 500;
    }
  }

  template <typename F>
  asio::awaitable<void> on_worker(F f) {
    // f is captured by reference. This coroutine stays suspended until the worker finishes, so f
    // lives as long as the worker needs it.
    co_await asio::co_spawn(
        workers,
        [&f]() -> asio::awaitable<void> {
          f();
          co_return;
        },
        use_awaitable);
  }

  asio::awaitable<bool> write_stream(Connection& c, Response& res, unsigned version,
                                     bool keep_alive, bool head_only) {
    bhttp::response<bhttp::empty_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) out.insert(name, value);
    out.keep_alive(keep_alive);
    // The body is sent chunked, so no Content-Length is needed. For HEAD only the head is written.
    out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> head(out);
    beast::error_code ec;
    c.stream.expires_after(limits.write_timeout);
    co_await bhttp::async_write_header(c.stream, head, redirect_error(use_awaitable, ec));
    if (ec || head_only) co_return !ec;
    asio::steady_timer pace(c.stream.get_executor());
    for (const StreamPiece& piece : *res.stream) {
      // The wait runs on the connection's strand. A piece with empty text acts as a pure delay.
      if (piece.after.count() > 0) {
        pace.expires_after(piece.after);
        co_await pace.async_wait(redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
      if (piece.text.empty()) continue;
      c.stream.expires_after(limits.write_timeout);
      co_await asio::async_write(c.stream, bhttp::make_chunk(asio::buffer(piece.text)),
                                 redirect_error(use_awaitable, ec));
      if (ec) co_return false;  // the client left
    }
    c.stream.expires_after(limits.write_timeout);
    co_await asio::async_write(c.stream, bhttp::make_chunk_last(),
                               redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  Request to_request(bhttp::request<bhttp::string_body>&& msg, const std::string& remote) const {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    size_t q = target.find('?');
    // The path is decoded without turning '+' into a space, while query and form values do turn it
    // into one. Form body values are added after the query's values.
    req.path = percent_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) parse_query(target.substr(q + 1), req.params);
    for (auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    if (starts_with_nocase(req.header("Content-Type"), "application/x-www-form-urlencoded")) {
      parse_query(req.body, req.params);
    }
    req.remote_addr = remote;
    // via_trusted_proxy is judged on the direct peer, before any forwarded address is applied.
    req.via_trusted_proxy = std::find(limits.trusted_proxies.begin(), limits.trusted_proxies.end(),
                                      remote) != limits.trusted_proxies.end();
    if (!limits.trusted_proxies.empty()) {
      std::vector<std::string> forwarded;
      for (auto& [name, value] : req.headers) {
        if (beast::iequals(name, "X-Forwarded-For")) forwarded.push_back(value);
      }
      // Every X-Forwarded-For header is collected in order, then walked as one list.
      req.remote_addr = client_address(remote, forwarded, limits.trusted_proxies);
    }
    req.version = msg.version();
    return req;
  }

  // One request: true when the connection may carry another.
  asio::awaitable<bool> one_request(Connection& c, beast::flat_buffer& buffer) {
    beast::error_code ec;
    // One deadline covers reading the head and the whole body.
    c.stream.expires_after(limits.request_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser.body_limit(limits.max_body_bytes);
    co_await bhttp::async_read_header(c.stream, buffer, parser, redirect_error(use_awaitable, ec));
    // When the head never completed, the refusal is written as HTTP/1.1.
    unsigned version = parser.is_header_done() ? parser.get().version() : 11;
    // The number of header fields is limited separately from their bytes and is refused as too
    // large, with 431.
    if (!ec && static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())) >
                   limits.max_header_count) {
      ec = bhttp::error::header_limit;
    }
    // The interim 100 Continue is sent only when a body is still to come.
    if (!ec && beast::iequals(parser.get()[bhttp::field::expect], "100-continue") &&
        !parser.is_done()) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      co_await bhttp::async_write(c.stream, go_on, redirect_error(use_awaitable, ec));
    }
    if (!ec && !parser.is_done()) {
      co_await bhttp::async_read(c.stream, buffer, parser, redirect_error(use_awaitable, ec));
    }
    if (ec) {
      if (int status = refusal_status(ec)) {
        Response res = refusal(status);
        // The drain runs only when the refusal was fully written.
        if (co_await write_reply(c, res, version, false, false)) co_await close_gently(c);
      }
      co_return false;
    }

    c.reading_since = 0;
    bool keep_alive = parser.get().keep_alive();
    bool head_only = parser.get().method() == bhttp::verb::head;
    Request req = to_request(parser.release(), c.address);
    Response res;
    const Route* route = nullptr;
    // When before returns true it has answered the request itself, so no route is looked up and no
    // handler runs.
    if (!(before && before(req, res))) {
      route = find_route(req);
      if (!route) res.status = 404;
    }
    // An inline handler runs on the connection's strand and holds that I/O thread. All other
    // handlers run on the worker pool.
    if (route && route->run == Run::kInline) {
      call(route->handler, req, res);
    } else if (route) {
      co_await on_worker([&] { call(route->handler, req, res); });
    }
    // on_error fills in only the error replies that a handler left without a body and without a
    // stream.
    if (res.status >= 400 && res.body.empty() && !res.stream && on_error) on_error(res);
    if (after) after(req, res);
    spdlog::debug("{} {} {}", req.method, req.path, res.status);  // never the query: sign-in codes

    bool sent = false;
    if (res.stream) {
      sent = co_await write_stream(c, res, version, keep_alive, head_only);
    } else {
      sent = co_await write_reply(c, res, version, keep_alive, head_only);
    }
    // The connection is closed when the write failed or the client asked for no keep-alive.
    co_return sent&& keep_alive;
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      // Leftover bytes mean a pipelined request has already arrived, so the wait is skipped.
      if (buffer.size() == 0) {
        // Nothing of the next request yet: an idle connection waits less than a request may
        // take, and may be closed to make room for another.
        beast::error_code ec;
        // The first read is never marked idle, so a new connection waits the full request timeout.
        c->idle = !first;
        c->stream.expires_after(first ? limits.request_timeout : limits.idle_timeout);
        std::size_t n = co_await c->stream.async_read_some(buffer.prepare(4096),
                                                           redirect_error(use_awaitable, ec));
        c->idle = false;
        if (ec) break;
        buffer.commit(n);
        if (!first) c->start_reading();
      }
      if (!co_await one_request(*c, buffer)) break;
    }
    beast::error_code ec;
    // The connection leaves the table only after its socket is closed.
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.close();
    table.release(*c);
  }
};

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
  stop();
}

void Server::route(std::string method, const std::string& pattern, Handler handler, Run run) {
  // std::regex throws on a bad pattern. routes is read without a lock by request coroutines, so
  // routes are registered before run().
  impl_->routes.push_back({std::move(method), std::regex(pattern), std::move(handler), run});
}

void Server::before(std::function<bool(const Request&, Response&)> f) {
  impl_->before = std::move(f);
}

void Server::after(std::function<void(const Request&, Response&)> f) {
  impl_->after = std::move(f);
}

void Server::on_error(std::function<void(Response&)> f) {
  impl_->on_error = std::move(f);
}

int Server::bind(const std::string& host, int port) {
  auto& a = impl_->acceptor;
  // An IPv6 host is bracketed in messages, for example "[::1]:8080".
  std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  // With passive resolution an empty host means every local address; with numeric_service no
  // service name is looked up. Only the first result is used.
  auto found = resolver.resolve(host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  tcp::endpoint endpoint = found.begin()->endpoint();
  a.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only: a restart binds over old TIME_WAIT connections, while a port another
  // server listens on stays taken (SO_REUSEPORT would let both listen and split the requests).
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  // The system's largest backlog: a burst of new connections must not wait for a SYN retry.
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  asio::co_spawn(a.get_executor(), impl_->accept_loop(), asio::detached);
  // Returns the port actually bound, so asking for port 0 reports the one the system chose.
  return a.local_endpoint().port();
}

void Server::run() {
  auto& i = *impl_;
  {
    std::lock_guard lock(i.mutex);
    i.running = true;
  }
  std::vector<std::thread> more;
  // Starts io_threads - 1 extra threads; the calling thread is the last one.
  for (int n = 1; n < i.limits.io_threads; ++n) more.emplace_back([&i] { i.io.run(); });
  i.io.run();
  for (auto& t : more) t.join();
  {
    std::lock_guard lock(i.mutex);
    i.running = false;
  }
  i.run_ended.notify_all();
}

void Server::stop() {
  auto& i = *impl_;
  // Takes every connection from the table, then closes each socket and the acceptor on their own
  // strands.
  auto all = i.table.close_all();
  asio::post(i.acceptor.get_executor(), [&i] {
    beast::error_code ec;
    i.acceptor.close(ec);
  });
  for (auto& t : all) {
    auto c = std::static_pointer_cast<Connection>(t);
    asio::post(c->stream.get_executor(), [c] { c->stream.close(); });
  }
  // Every coroutine ends once its socket is closed and its handler returned; run() then
  // returns. A handler that does not return in time is left behind.
  std::unique_lock lock(i.mutex);
  // Waits up to 5 s for run() to return, then stops the I/O context outright. If run() was never
  // called, running is false and this returns at once.
  if (!i.run_ended.wait_for(lock, std::chrono::seconds(5), [&i] { return !i.running; })) {
    i.io.stop();
  }
}

}  // namespace norvane::server::http
