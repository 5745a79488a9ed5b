// The test speech service. Each connection is one coroutine that reads the client's frames in
// order and runs the script's due actions after each one, so what it sends is tied to the audio
// it has seen rather than to time.
#include <utility>

#include "speech/testing/fake_stt_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace norvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// Parses without exceptions, so malformed JSON or a non-object counts as ordinary text, not
// CloseStream.
bool is_close_stream(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.value("type", "") == "CloseStream";
}

}  // namespace

// Holds all of the service's state. Connection coroutines all run on the single thread that runs
// io, while the test thread reads results through mu and changed.
struct FakeSttService::Impl {
  explicit Impl(FakeSttOptions o)
      : options(std::move(o)), tls_context(ssl::context::tls_server), acceptor(io) {
    // Asio throws if a file cannot be loaded, so a bad certificate or key fails construction
    // before anything listens.
    if (options.tls) {
      tls_context.use_certificate_chain_file(options.cert_file);
      tls_context.use_private_key_file(options.key_file, ssl::context::pem);
    }
    // Binds loopback only. With port 0 the system picks a free port, which is read back into port
    // so that url() reports the real one.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts running io. From then on, every coroutine
    // runs on that one thread.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Stopping io abandons pending operations, including the timer that never fires in stay_silent,
  // so silent connections end here. Joining before members are destroyed keeps the thread off
  // freed state.
  ~Impl() {
    io.stop();
    thread.join();
  }

  // An accept error ends the loop, and no further connections are served.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      if (options.tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(websocket::stream<tcp::socket>(std::move(socket))),
                       asio::detached);
      }
    }
  }

  // A failed TLS handshake is only counted; it never becomes a session.
  asio::awaitable<void> serve_tls(tcp::socket socket) {
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls_context);
    beast::error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                             redirect_error(use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(mu);
      ++handshake_failures;
      co_return;
    }
    co_await serve(std::move(ws));
  }

  // Returns an index rather than a reference because the vector may grow while other coroutines
  // append, and the test thread copies it under the same lock.
  std::size_t add_session() {
    std::lock_guard lock(mu);
    sessions.emplace_back();
    return sessions.size() - 1;
  }
  // Mutates the session under the lock, then wakes waiters after releasing it.
  template <class Fn>
  void update(std::size_t index, Fn&& fn) {
    {
      std::lock_guard lock(mu);
      fn(sessions[index]);
    }
    changed.notify_all();
  }
  void end_session() {
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    changed.notify_all();
  }

  // Reads the upgrade request itself through the layer below the WebSocket, so target and headers
  // are recorded even for refused or silent connections.
  template <class Ws>
  asio::awaitable<void> serve(Ws ws) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws.next_layer(), buffer, request, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    const auto index = add_session();
    update(index, [&](FakeSttSession& s) {
      s.target = std::string(request.target());
      // Names are lower-cased; for a repeated header, the last value wins.
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = std::string(field.value());
      }
    });
    // Session 0 uses the top-level script. Session n uses later[min(n, size) - 1]. With two later
    // entries, index 1 gets later[0], and both index 2 and index 5 get later[1].
    const auto& script = index == 0 || options.later.empty()
                             ? options.script
                             : options.later[std::min(index, options.later.size()) - 1].script;
    const int refuse_status =
        index == 0 || options.later.empty()
            ? options.refuse_status
            : options.later[std::min(index, options.later.size()) - 1].refuse_status;
    // silent_upgrade wins over any refusal, for every session.
    if (options.silent_upgrade) {
      co_await stay_silent(ws);
    } else if (refuse_status != 0) {
      co_await refuse(ws.next_layer(), request.version(), refuse_status);
    } else {
      co_await converse(ws, request, index, script);
    }
    // Closes the TCP socket directly, whatever state the conversation ended in; a drop action gets
    // no close frame.
    beast::get_lowest_layer(ws).close(ec);
    end_session();
  }

  // Answers with a plain HTTP response instead of the upgrade, and with the same JSON body
  // whatever the status. keep_alive(false) and prepare_payload set the connection and length
  // headers. A write error is ignored because the socket is closed right after.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, unsigned version, int status) {
    const std::string request_id = "3f1a2b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "application/json");
    res.set("dg-request-id", request_id);
    res.set("dg-error", "Invalid credentials.");
    res.body() = nlohmann::json{
        {"err_code", "INVALID_AUTH"},
        {"err_msg", "Invalid credentials."},
        {"request_id",
         request_id}}.dump();
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, res, redirect_error(use_awaitable, ec));
  }

  // Holds the connection open without a byte either way until the service is destroyed.
  template <class Ws>
  asio::awaitable<void> stay_silent(Ws& ws) {
    // A deadline at the largest time point, so the wait ends only when io is stopped.
    asio::steady_timer never(ws.get_executor(), asio::steady_timer::time_point::max());
    beast::error_code ec;
    co_await never.async_wait(redirect_error(use_awaitable, ec));
  }

  // A close started here completes once the client's answering close frame has arrived.
  template <class Ws>
  void record_close_answer(Ws& ws, std::size_t index) {
    const auto reason = ws.reason();
    update(index, [&](FakeSttSession& s) {
      s.frames.push_back({"close", std::string(reason.reason), static_cast<uint16_t>(reason.code)});
    });
  }

  template <class Ws>
  asio::awaitable<void> converse(Ws& ws, const http::request<http::string_body>& request,
                                 std::size_t index, const std::vector<FakeSttAction>& script) {
    beast::error_code ec;
    // The client waits for the upgrade before it sends a frame, so nothing is left in the
    // buffer the request head was read with.
    co_await ws.async_accept(request, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Records pings, pongs and close frames that the client sends while a read is in progress. It
    // captures ws by reference, which stays valid because this coroutine frame outlives every
    // read.
    ws.control_callback([&, index](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong || kind == websocket::frame_type::ping) {
        const char* name = kind == websocket::frame_type::pong ? "pong" : "ping";
        update(index, [&](FakeSttSession& s) {
          s.frames.push_back({name, std::string(payload), 0});
        });
      } else if (kind == websocket::frame_type::close) {
        const auto reason = ws.reason();
        update(index, [&](FakeSttSession& s) {
          s.frames.push_back(
              {"close", std::string(reason.reason), static_cast<uint16_t>(reason.code)});
        });
      }
    });

    // closing stops further script actions and a second close. held keeps in_flight texts until
    // CloseStream. audio_bytes is this connection's own count that drives the script.
    std::size_t next_action = 0;
    std::vector<std::string> held;
    uint64_t audio_bytes = 0;
    bool closing = false;
    beast::flat_buffer message;
    for (;;) {
      // Runs every action that the audio so far has made due, in script order.
      while (!closing && next_action < script.size() &&
             script[next_action].after_bytes <= audio_bytes) {
        const auto& a = script[next_action++];
        switch (a.kind) {
          case FakeSttAction::Kind::text:
            // An in_flight text is held back; if the session closes without CloseStream, it is
            // never sent.
            if (a.in_flight) {
              held.push_back(a.payload);
              break;
            }
            // Marks the next write as a text message.
            ws.text(true);
            co_await ws.async_write(asio::buffer(a.payload), redirect_error(use_awaitable, ec));
            break;
          case FakeSttAction::Kind::ping:
            co_await ws.async_ping(websocket::ping_data(a.payload.c_str()),
                                   redirect_error(use_awaitable, ec));
            break;
          case FakeSttAction::Kind::close:
            // Set before the close, so no later action runs; the next read then fails once the
            // handshake ends, which ends the loop.
            closing = true;
            co_await ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(a.close_code),
                                        a.payload),
                redirect_error(use_awaitable, ec));
            if (!ec) record_close_answer(ws, index);
            break;
          // Returns without a close frame, and serve then closes the socket.
          case FakeSttAction::Kind::drop:
            co_return;
          case FakeSttAction::Kind::silence:
            co_await stay_silent(ws);
            co_return;
        }
        // Any failed write, ping or close ends the conversation.
        if (ec) co_return;
      }

      co_await ws.async_read(message, redirect_error(use_awaitable, ec));
      // The close handshake, or the connection gone.
      if (ec) co_return;  // the close handshake, or the connection gone
      const auto data = message.cdata();
      std::string payload(static_cast<const char*>(data.data()), data.size());
      // Cleared so the next message does not append to this one.
      message.clear();
      const bool text = ws.got_text();
      // The session always counts audio bytes, but keeps binary payloads only when record_audio is
      // set.
      update(index, [&](FakeSttSession& s) {
        if (text || options.record_audio)
          s.frames.push_back({text ? "text" : "binary", payload, 0});
        if (!text) s.audio_bytes += payload.size();
      });
      if (!text) {
        audio_bytes += payload.size();
        // An empty binary frame makes the real service close the connection.
        if (payload.empty() && !closing) {
          closing = true;
          co_await ws.async_close(websocket::close_code::normal, redirect_error(use_awaitable, ec));
        }
        continue;
      }
      // Text after closing, or any text other than CloseStream, is recorded and ignored.
      if (closing || !is_close_stream(payload)) continue;
      // CloseStream: finish what is held, report the session, close normally.
      closing = true;
      // Metadata goes after the held texts, so held A and B are sent as A, B, Metadata, then a
      // 1000 close.
      held.push_back(metadata_message());
      for (const auto& h : held) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(h), redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
      co_await ws.async_close(websocket::close_code::normal, redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // The loop goes on, and the next read fails once the close completes.
      record_close_answer(ws, index);
    }
  }

  // Declaration order matters: acceptor is built from io in the constructor, so io must be
  // declared first.
  FakeSttOptions options;
  asio::io_context io;
  ssl::context tls_context;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::thread thread;

  // Guards sessions, ended and handshake_failures; mutable so the const getters can lock.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<FakeSttSession> sessions;
  std::size_t ended = 0;
  std::size_t handshake_failures = 0;
};

FakeSttService::FakeSttService(FakeSttOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeSttService::~FakeSttService() = default;

uint16_t FakeSttService::port() const {
  return impl_->port;
}

std::string FakeSttService::url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy taken under the lock, so the caller can inspect it freely.
std::vector<FakeSttSession> FakeSttService::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

// Counts finished sessions of any kind, not particular ones, and blocks with no timeout.
void FakeSttService::wait_sessions_ended(std::size_t count) const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->ended >= count; });
}

// ready runs while mu is held, so it must not call any other method of this service that locks mu.
void FakeSttService::wait_until(
    const std::function<bool(const std::vector<FakeSttSession>&)>& ready) const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return ready(impl_->sessions); });
}

std::size_t FakeSttService::failed_handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshake_failures;
}

// mkdtemp replaces the XXXXXX in place through the string's writable buffer; an unset or empty
// TMPDIR means /tmp.
std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/norvane-stt-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The error_code overload turns a missing or undeletable directory into a silent no-op.
void remove_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Runs three openssl commands in order: a self-signed CA, then a server key and request, then a
// certificate signed by that CA with the names and usage from server.ext. Paths are single-quoted
// for the shell. Output is discarded, and a nonzero exit throws with the command.
TestPki make_test_pki(const std::string& dir) {
  std::filesystem::create_directories(dir);
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
           "basicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string q = "'" + dir + "'";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands[] = {
      "openssl req -x509" + key + " -keyout " + q + "/ca.key -out " + q +
          "/ca.pem -days 2 -subj '/CN=Norvane Test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req" + key + " -keyout " + q + "/server.key -out " + q +
          "/server.csr -subj /CN=localhost",
      "openssl x509 -req -in " + q + "/server.csr -CA " + q + "/ca.pem -CAkey " + q +
          "/ca.key -CAcreateserial -out " + q + "/server.pem -days 2 -extfile " + q + "/server.ext",
  };
  for (const auto& c : commands) {
    if (std::system((c + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed: " + c);
  }
  return pki;
}

// ordered_json keeps the keys in the order written here.
std::string results_message(const std::string& transcript, bool is_final, bool speech_final) {
  nlohmann::ordered_json alt = {
      {"transcript", transcript}, {"confidence", 0.98}, {"words", nlohmann::json::array()}};
  nlohmann::ordered_json j = {{"type", "Results"},
                              {"channel_index", {0, 1}},
                              {"duration", 1.2},
                              {"start", 0.0},
                              {"is_final", is_final},
                              {"speech_final", speech_final},
                              {"channel", {{"alternatives", {alt}}}},
                              {"from_finalize", false}};
  return j.dump();
}

std::string metadata_message() {
  return R"({"type":"Metadata","transaction_key":"deprecated","request_id":"52cc0efe-fa77-4aa7-b79c-0dda09de2f14","duration":7.0,"channels":1})";
}

}  // namespace norvane::testing
