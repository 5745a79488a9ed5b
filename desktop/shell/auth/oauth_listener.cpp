#include "auth/oauth_listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "auth/sign_in_steps.h"

namespace norvane {

struct OAuthListener::Impl {
  httplib::Server server;
  std::thread accept_thread;

  std::string state;  // set before accepting, read-only afterwards

  std::mutex mu;
  std::condition_variable changed;
  std::optional<CallbackVerdict> callback;  // the one request that ends the wait
  bool accept_ended = false;                // the accept loop has returned
  bool stop_requested = false;
  bool closed = false;

  // httplib's stop() may run only once, and only after the accept loop has begun.
  void stop_accepting() {
    {
      std::lock_guard lock(mu);
      if (stop_requested) return;
      stop_requested = true;
    }
    server.stop();
  }
};

OAuthListener::OAuthListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

OAuthListener::~OAuthListener() {
  close();
}

Result<std::unique_ptr<OAuthListener>> OAuthListener::start(std::uint16_t port, std::string state) {
  auto impl = std::make_shared<Impl>();
  impl->state = std::move(state);
  auto& server = impl->server;
  // httplib's default sets SO_REUSEPORT, which would let a second listener share the port and
  // steal the callback. Only SO_REUSEADDR: a closed listener's lingering connections don't block.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // One request per connection, so a browser's keep-alive connection cannot carry a second one.
  // A few workers, so an idle speculative connection from the browser (or its request for the
  // site icon) cannot hold up the real callback; a connection that never sends a request is
  // dropped after the read limit.
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(std::chrono::seconds(5));
  server.set_write_timeout(std::chrono::seconds(5));
  server.set_payload_max_length(64 * 1024);

  // The handler runs on a worker of the accept thread, which keeps Impl alive until it ends.
  // Anything but our callback is answered and otherwise ignored: a stray request must not end
  // the sign-in, and a code delivered without our state (another account's, planted by some
  // other program) must not sign this user in.
  server.set_pre_routing_handler([self = impl.get()](const httplib::Request& req,
                                                     httplib::Response& res) {
    CallbackVerdict verdict = judge_callback(req.method, req.target, self->state);
    const char* text = kSignedInPage;
    switch (verdict.kind) {
      case CallbackVerdict::kCallback:
        res.status = 200;
        break;
      case CallbackVerdict::kNotFound:
        res.status = 404;
        text = "Not found";
        break;
      case CallbackVerdict::kWrongMethod:
        res.status = 405;
        res.set_header("Allow", "GET");
        text = "Method not allowed";
        break;
      case CallbackVerdict::kWrongState:
        res.status = 400;
        text = kForeignCallbackPage;
        spdlog::warn("auth: refused a sign-in callback that does not carry this sign-in's state");
        break;
    }
    res.set_content(text, "text/plain; charset=utf-8");
    if (verdict.kind != CallbackVerdict::kCallback) {
      return httplib::Server::HandlerResponse::Handled;
    }
    bool first = false;
    {
      std::lock_guard lock(self->mu);
      if (!self->callback) {
        self->callback = std::move(verdict);
        first = true;
      }
    }
    if (first) {
      // Close the port at once; this answer is still written before the accept thread ends.
      self->stop_accepting();
      self->changed.notify_all();
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  errno = 0;
  if (!server.bind_to_port("127.0.0.1", port)) {
    const int err = errno;
    return Error{
        fmt::format("Could not start OAuth loopback server: {}",
                    err != 0 ? std::strerror(err) : fmt::format("cannot bind 127.0.0.1:{}", port))};
  }
  impl->accept_thread = std::thread([impl] {
    impl->server.listen_after_bind();
    {
      std::lock_guard lock(impl->mu);
      impl->accept_ended = true;
    }
    impl->changed.notify_all();
  });
  return std::unique_ptr<OAuthListener>(new OAuthListener(std::move(impl)));
}

void OAuthListener::close() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.closed) return;
    impl.closed = true;
  }
  // stop() before the accept loop is running would be lost: wait for the loop to start or end.
  while (true) {
    {
      std::lock_guard lock(impl.mu);
      if (impl.accept_ended) break;
    }
    if (impl.server.is_running()) {
      impl.stop_accepting();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The port is released now. Answers in flight are still written and idle connections run into
  // their read limit on the accept thread, which owns its share of Impl; nobody waits for that.
  if (impl.accept_thread.joinable()) impl.accept_thread.detach();
}

Result<std::string> OAuthListener::wait_for_code(std::chrono::milliseconds limit) {
  std::optional<CallbackVerdict> callback;
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->callback || impl_->accept_ended; });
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
