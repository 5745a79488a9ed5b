// Beast lives in this file only. Each connection is a coroutine on its own strand; a second
// coroutine on the same strand watches for an idle client, so the session needs no lock.
#include <utility>

#include "service.h"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace norvane::stt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = rd() & 0xff;
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string request_id() {
  std::string h = random_hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// What the connection's two coroutines share; both run on one strand.
struct Conversation {
  std::unique_ptr<StreamSession> session;
  Clock::time_point last_frame = Clock::now();
  bool writing = false;
  bool done = false;
};

}  // namespace

std::string make_speech_key() {
  return random_hex(20);
}

struct SpeechService::Impl {
  Impl(SpeechServiceOptions o, std::shared_ptr<SpeechEngine> e)
      : options(std::move(o)),
        engine(std::move(e)),
        tls_context(ssl::context::tls_server),
        acceptor(io) {
    tls = !options.cert_file.empty() && !options.key_file.empty();
    if (tls) {
      // The library reports a missing file only as a generic error.
      for (const auto& f : {options.cert_file, options.key_file}) {
        if (!std::filesystem::exists(f)) throw std::runtime_error("cannot read " + f);
      }
      tls_context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1);
      tls_context.use_certificate_chain_file(options.cert_file);
      tls_context.use_private_key_file(options.key_file, ssl::context::pem);
    }
    beast::error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) throw std::runtime_error("speech service: bad address " + options.host);
    const tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint, ec);
    if (ec) {
      throw std::runtime_error("speech service: cannot listen on " + options.host + ":" +
                               std::to_string(options.port) + ": " + ec.message());
    }
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (int i = 0; i < std::max(1, options.threads); ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }

  ~Impl() {
    io.stop();
    for (auto& t : threads) t.join();
    loader.stop();
    loader.join();
  }

  // Loading a decoder keeps a core busy for about a second: it runs beside the connections'
  // threads, so their streams keep being read (and are not taken for idle) meanwhile.
  asio::awaitable<std::unique_ptr<Recognizer>> open_decoder(std::string key, ListenOptions listen) {
    co_return co_await asio::co_spawn(loader, open_biased(std::move(key), std::move(listen)),
                                      use_awaitable);
  }

  // Runs on the loader: the phrases come from the store, and biasing builds a search.
  asio::awaitable<std::unique_ptr<Recognizer>> open_biased(std::string key, ListenOptions listen) {
    std::unique_ptr<Recognizer> rec;
    try {
      std::vector<BiasPhrase> bias;
      if (options.phrases_for) bias = options.phrases_for(key, listen.side);
      bias.insert(bias.end(), listen.boosts.begin(), listen.boosts.end());
      if (!bias.empty()) rec = engine->open(bias);
    } catch (const std::exception& e) {
      // Words without the biasing beat no words at all.
      spdlog::warn("speech service: a stream goes without its phrases: {}", e.what());
    }
    if (!rec) rec = engine->open();
    co_return rec;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(asio::make_strand(io));
      co_await acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto executor = socket.get_executor();
      if (tls) {
        asio::co_spawn(executor, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(executor, serve(websocket::stream<beast::tcp_stream>(std::move(socket))),
                       asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_context);
    beast::error_code ec;
    beast::get_lowest_layer(ws).expires_after(std::chrono::milliseconds(options.idle_timeout_ms));
    co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                             redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await serve(std::move(ws));
  }

  bool key_accepted(std::string_view key) const {
    return !key.empty() && options.key_accepted && options.key_accepted(key);
  }

  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, unsigned version, const Refusal& r,
                               const std::string& id) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::content_type, "application/json");
    res.set("dg-request-id", id);
    res.set("dg-error", r.err_msg);
    res.body() =
        nlohmann::json{{"err_code", r.err_code}, {"err_msg", r.err_msg}, {"request_id", id}}.dump();
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, res, redirect_error(use_awaitable, ec));
  }

  template <class Ws>
  asio::awaitable<void> serve(Ws ws) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(0);
    // A client that never finishes its request is dropped with the idle window.
    beast::get_lowest_layer(ws).expires_after(std::chrono::milliseconds(options.idle_timeout_ms));
    co_await http::async_read(ws.next_layer(), buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    const auto& request = parser.get();
    const std::string id = request_id();

    std::optional<Refusal> refusal;
    ListenRequest listen;
    if (!websocket::is_upgrade(request)) {
      refusal = Refusal{400, "Bad Request", "Expected a WebSocket upgrade."};
    } else if (!key_accepted(presented_key(request[http::field::authorization]))) {
      refusal = Refusal{401, "INVALID_AUTH", "Invalid credentials."};
    } else {
      listen = parse_listen_target(request.target());
      if (!listen.options) refusal = listen.refusal;
    }
    if (refusal) {
      co_await refuse(ws.next_layer(), request.version(), *refusal, id);
      beast::get_lowest_layer(ws).socket().close(ec);
      co_return;
    }

    auto conv = std::make_shared<Conversation>();
    std::optional<Refusal> unavailable;
    try {
      if (auto rec = co_await open_decoder(
              std::string(presented_key(request[http::field::authorization])), *listen.options)) {
        conv->session =
            std::make_unique<StreamSession>(*listen.options, std::move(rec), id, options.timing);
      } else {
        unavailable = Refusal{503, "SERVICE_UNAVAILABLE",
                              "The speech service is at its limit of concurrent streams; try "
                              "again when a stream ends."};
      }
    } catch (const std::exception& e) {
      spdlog::error("speech service: no decoder: {}", e.what());
      unavailable = Refusal{503, "SERVICE_UNAVAILABLE", "The speech engine is not available."};
    }
    if (unavailable) {
      const auto n = engine->counts();
      spdlog::warn("speech service: stream {} refused, {} decoders in use", id, n.in_use);
      co_await refuse(ws.next_layer(), request.version(), *unavailable, id);
      beast::get_lowest_layer(ws).socket().close(ec);
      co_return;
    }
    ws.set_option(websocket::stream_base::decorator(
        [id](websocket::response_type& res) { res.set("dg-request-id", id); }));
    ws.read_message_max(1 << 20);
    // Idleness is the session's business (close 1011); the stream's own timer only bounds the
    // handshakes, including a close the client never answers.
    beast::get_lowest_layer(ws).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    ws.set_option(timeouts);
    co_await ws.async_accept(request, redirect_error(use_awaitable, ec));
    if (ec) co_return;

    // The idle window starts now: waiting for a decoder is not the client's silence.
    conv->last_frame = Clock::now();
    asio::co_spawn(co_await asio::this_coro::executor, watch_idle(ws, conv), asio::detached);
    // Counted here so a run can check that no audio frame went missing on the way.
    uint64_t frames = 0;
    uint64_t bytes = 0;
    beast::flat_buffer message;
    while (!conv->session->ended()) {
      co_await ws.async_read(message, redirect_error(use_awaitable, ec));
      if (ec) break;  // a bare close frame (answered by the read), or the connection gone
      conv->last_frame = Clock::now();
      const auto data = message.cdata();
      std::vector<Outgoing> out;
      if (ws.got_text()) {
        out = conv->session->on_text(
            std::string_view(static_cast<const char*>(data.data()), data.size()));
      } else {
        ++frames;
        bytes += data.size();
        out = conv->session->on_audio(
            std::span(static_cast<const uint8_t*>(data.data()), data.size()));
      }
      message.clear();
      conv->writing = true;
      for (const auto& o : out) {
        if (o.close) {
          co_await ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(o.code), o.text),
              redirect_error(use_awaitable, ec));
        } else {
          ws.text(true);
          co_await ws.async_write(asio::buffer(o.text), redirect_error(use_awaitable, ec));
        }
        if (ec) break;
      }
      conv->writing = false;
      if (ec) break;
    }
    // After our own close frame the read above drains until the client's answer.
    conv->done = true;
    // The decoder goes back now, not when the idle watch wakes up.
    conv->session.reset();
    beast::get_lowest_layer(ws).socket().close(ec);
    spdlog::info(
        "speech service: stream {} ended after {} audio frames ({} bytes), endpointing {}", id,
        frames, bytes,
        listen.options->endpointing_ms ? std::to_string(*listen.options->endpointing_ms) : "off");
  }

  template <class Ws>
  asio::awaitable<void> watch_idle(Ws& ws, std::shared_ptr<Conversation> conv) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto window = std::chrono::milliseconds(options.idle_timeout_ms);
    while (!conv->done) {
      timer.expires_at(conv->last_frame + window);
      beast::error_code ec;
      co_await timer.async_wait(redirect_error(use_awaitable, ec));
      if (conv->done || conv->session->ended()) co_return;
      if (conv->writing || Clock::now() - conv->last_frame < window) continue;
      // The reader waits in its read; a close started here completes it.
      for (const auto& o : conv->session->on_idle()) {
        co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(o.code), o.text),
            redirect_error(use_awaitable, ec));
      }
      co_return;
    }
  }

  SpeechServiceOptions options;
  std::shared_ptr<SpeechEngine> engine;
  asio::io_context io;
  asio::thread_pool loader{2};
  ssl::context tls_context;
  tcp::acceptor acceptor;
  bool tls = false;
  uint16_t port = 0;
  std::vector<std::thread> threads;
};

SpeechService::SpeechService(SpeechServiceOptions options, std::shared_ptr<SpeechEngine> engine)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(engine))) {}
SpeechService::~SpeechService() = default;

uint16_t SpeechService::port() const {
  return impl_->port;
}

std::string SpeechService::url() const {
  std::string host = impl_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(impl_->port);
}

}  // namespace norvane::stt
