// Beast on one thread of the listener's own: every connection is a coroutine with a deadline for
// its whole request and a bound on its size, so slow or endless clients cannot hold up the real
// callback or grow the program.
#include "auth/oauth_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "auth/sign_in_steps.h"

namespace norvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// A browser sends its callback at once; anything slower is not a browser.
constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr std::uint32_t kMaxHeadBytes = 8 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 64 * 1024;
// Connections held at once: a newcomer beyond closes the oldest, so held connections cannot
// keep the browser out.
constexpr std::size_t kMaxConnections = 16;

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool answering_callback = false;  // its answer is the signed-in page: never cut short
};

}  // namespace

struct OAuthListener::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string state;  // set before accepting, read-only afterwards
  // On the listener's thread only.
  std::deque<std::weak_ptr<Connection>> connections;

  std::mutex mu;
  std::condition_variable changed;
  std::optional<CallbackVerdict> callback;  // the one request that ends the wait
  bool closed = false;

  // On the listener's thread: no more connections; those without the callback end now.
  void stop_accepting(bool close_others) {
    beast::error_code ec;
    acceptor.close(ec);
    if (!close_others) return;
    for (auto& weak : connections) {
      if (auto c = weak.lock(); c && !c->answering_callback) c->stream.close();
    }
  }

  void admit(const std::shared_ptr<Connection>& c) {
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    while (connections.size() >= kMaxConnections) {
      if (auto oldest = connections.front().lock()) oldest->stream.close();
      connections.pop_front();
    }
    connections.push_back(c);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(self->io);
      co_await self->acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
      if (!self->acceptor.is_open()) co_return;
      if (ec) {
        // Out of file descriptors and the like: wait a moment rather than spin.
        asio::steady_timer pause(self->io, std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      auto c = std::make_shared<Connection>(std::move(socket));
      self->admit(c);
      asio::co_spawn(self->io, serve(self, c), asio::detached);
    }
  }

  // One request per connection, so a browser's keep-alive connection cannot carry a second one.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    beast::error_code ec;
    c->stream.expires_after(kRequestLimit);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(kMaxBodyBytes);
    co_await http::async_read(c->stream, buffer, parser, redirect_error(use_awaitable, ec));
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (ec == http::error::header_limit) {
      res.result(431);
      res.body() = "Request header too large";
    } else if (ec == http::error::body_limit) {
      res.result(413);
      res.body() = "Request too large";
    } else if (ec) {
      c->stream.close();
      co_return;
    } else {
      const auto& req = parser.get();
      self->answer(judge_callback(req.method_string(), req.target(), self->state), *c, res);
    }
    res.prepare_payload();
    co_await http::async_write(c->stream, res, redirect_error(use_awaitable, ec));
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.close();
  }

  // Anything but our callback is answered and otherwise ignored: a stray request must not end
  // the sign-in, and a code delivered without our state (another account's, planted by some
  // other program) must not sign this user in.
  void answer(CallbackVerdict verdict, Connection& c, http::response<http::string_body>& res) {
    res.body() = kSignedInPage;
    switch (verdict.kind) {
      case CallbackVerdict::kCallback:
        res.result(200);
        break;
      case CallbackVerdict::kNotFound:
        res.result(404);
        res.body() = "Not found";
        return;
      case CallbackVerdict::kWrongMethod:
        res.result(405);
        res.set(http::field::allow, "GET");
        res.body() = "Method not allowed";
        return;
      case CallbackVerdict::kWrongState:
        res.result(400);
        res.body() = kForeignCallbackPage;
        spdlog::warn("auth: refused a sign-in callback that does not carry this sign-in's state");
        return;
    }
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (!callback) {
        callback = std::move(verdict);
        first = true;
      }
    }
    if (first) {
      // Close the port at once; this answer is still written.
      c.answering_callback = true;
      stop_accepting(false);
      changed.notify_all();
    }
  }
};

OAuthListener::OAuthListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

OAuthListener::~OAuthListener() {
  close();
}

Result<std::unique_ptr<OAuthListener>> OAuthListener::start(std::uint16_t port, std::string state) {
  auto impl = std::make_shared<Impl>();
  impl->state = std::move(state);
  auto& a = impl->acceptor;
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  a.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only, so a closed listener's lingering connections don't block the bind; never
  // SO_REUSEPORT, which would let a second listener share the port and steal the callback.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error{fmt::format("Could not start OAuth loopback server: {}", ec.message())};
  }
  asio::co_spawn(impl->io, Impl::accept_loop(impl), asio::detached);
  // The thread owns its share of Impl: after close, answers in flight are still written and
  // slow connections run into their deadline there; nobody waits for that.
  impl->thread = std::thread([impl] { impl->io.run(); });
  impl->thread.detach();
  return std::unique_ptr<OAuthListener>(new OAuthListener(std::move(impl)));
}

void OAuthListener::close() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.closed) return;
    impl.closed = true;
  }
  // The port is free when this returns.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl.io, [impl = impl_, closed] {
    impl->stop_accepting(true);
    closed->set_value();
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    spdlog::warn("auth: the callback listener did not stop in time");
  }
}

Result<std::string> OAuthListener::wait_for_code(std::chrono::milliseconds limit) {
  std::optional<CallbackVerdict> callback;
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->callback.has_value(); });
    callback = impl_->callback;
  }
  close();
  if (!callback) return Error{"OAuth callback timed out"};
  if (!callback->code) return Error{"Missing authorization code"};
  return std::move(*callback->code);
}

Result<std::string> wait_for_oauth_code(std::uint16_t port, std::string state,
                                        std::chrono::milliseconds limit) {
  auto listener = OAuthListener::start(port, std::move(state));
  if (!listener) return Error{listener.error()};
  return listener.value()->wait_for_code(limit);
}

}  // namespace norvane
