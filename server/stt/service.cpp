// Beast lives in this file only. Each connection is a coroutine on its own strand; a second
// coroutine on the same strand watches for an idle client (or a key that stopped working), so
// the session needs no lock.
#include <utility>

#include "service.h"

#include "connection_table.h"
#include "fair_queue.h"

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
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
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
  explicit Conversation(const asio::any_io_executor& ex) : watch(ex) {}
  std::unique_ptr<StreamSession> session;
  asio::steady_timer watch;  // the idle watch's; cancelled to end the stream sooner
  Clock::time_point last_frame = Clock::now();
  bool writing = false;
  bool done = false;
  bool revoked = false;  // its key no longer works
};

// One accepted connection, as the bounds see it. Its fields are touched on its strand only.
struct Link : net::Tracked {
  Link(std::string address, asio::any_io_executor ex)
      : Tracked(std::move(address)), strand(std::move(ex)) {}
  asio::any_io_executor strand;
  beast::tcp_stream* lowest = nullptr;  // while its coroutine holds the stream
  bool evicted = false;
  std::weak_ptr<Conversation> conversation;
  std::string key;  // once streaming

  // On the strand: closed to make room for another connection.
  void evict() {
    evicted = true;
    if (lowest) lowest->close();
  }
};

// Open streams of each key holder. Shared with the tickets: a connection torn down with the
// I/O context gives its place back after the service's own members are gone.
struct HolderCounts {
  std::mutex mutex;
  std::unordered_map<std::string, int> open;
};

// A place among the streams of one key holder, given back when the stream ends.
class HolderTicket {
 public:
  HolderTicket(std::shared_ptr<HolderCounts> counts, std::string holder)
      : counts_(std::move(counts)), holder_(std::move(holder)) {}
  ~HolderTicket() {
    std::lock_guard lock(counts_->mutex);
    if (--counts_->open[holder_] <= 0) counts_->open.erase(holder_);
  }
  HolderTicket(const HolderTicket&) = delete;
  HolderTicket& operator=(const HolderTicket&) = delete;

 private:
  std::shared_ptr<HolderCounts> counts_;
  std::string holder_;
};

}  // namespace

std::string make_speech_key() {
  return random_hex(20);
}

struct SpeechService::Impl {
  Impl(SpeechServiceOptions o, std::shared_ptr<SpeechEngine> e)
      : options(std::move(o)),
        engine(std::move(e)),
        table(std::max(1, options.max_connections),
              std::max(1, options.max_connections_per_address)),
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
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    if (options.key_holder && options.key_recheck_ms > 0) {
      asio::co_spawn(checker, recheck_keys(), asio::detached);
    }
    for (int i = 0; i < std::max(1, options.threads); ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }

  ~Impl() {
    checker.stop();
    checker.join();
    io.stop();
    for (auto& t : threads) t.join();
    loader.stop();
    loader.join();
  }

  // Loading a decoder keeps a core busy for about a second: it runs beside the connections'
  // threads, so their streams keep being read (and are not taken for idle) meanwhile. Loads wait
  // in turns per key holder, one at a time each, so one user's many streams do not push
  // another's back.
  asio::awaitable<std::unique_ptr<Recognizer>> open_decoder(const std::string& holder,
                                                            const std::string& key,
                                                            const ListenOptions& listen) {
    auto strand = co_await asio::this_coro::executor;
    asio::steady_timer loaded(strand, asio::steady_timer::time_point::max());
    std::unique_ptr<Recognizer> rec;
    std::exception_ptr failure;
    // The frame outlives the job: the service stops the loader before its connections.
    loads.push(holder, [&, strand] {
      try {
        rec = open_biased(key, listen);
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(strand, [&loaded] { loaded.cancel(); });
    });
    run_next_load();
    beast::error_code ec;
    co_await loaded.async_wait(redirect_error(use_awaitable, ec));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(rec);
  }

  // A loader thread takes the next load in turn, if its user may run one more now; a finished
  // load lets the next one in.
  void run_next_load() {
    asio::post(loader, [this] {
      auto taken = loads.pop();
      if (!taken) return;
      taken->job();
      loads.finished(taken->holder);
      run_next_load();
    });
  }

  // Runs on the loader: the phrases come from the store, and biasing builds a search.
  std::unique_ptr<Recognizer> open_biased(const std::string& key, const ListenOptions& listen) {
    std::unique_ptr<Recognizer> rec;
    try {
      std::vector<BiasPhrase> bias = listen.boosts;
      if (options.phrases_for) {
        auto prep = options.phrases_for(key, listen.side);
        bias.insert(bias.end(), std::make_move_iterator(prep.begin()),
                    std::make_move_iterator(prep.end()));
      }
      bias = bounded_phrases(std::move(bias));
      if (!bias.empty()) rec = engine->open(bias);
    } catch (const std::exception& e) {
      // Words without the biasing beat no words at all.
      spdlog::warn("speech service: a stream goes without its phrases: {}", e.what());
    }
    if (!rec) rec = engine->open();
    return rec;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(asio::make_strand(io));
      co_await acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of file descriptors and the like: wait a moment rather than spin.
        std::uint64_t skipped = 0;
        if (accept_log.allow(Clock::now(), skipped)) {
          spdlog::warn("speech service: accept: {} ({} more since the last report)", ec.message(),
                       skipped);
        }
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      const auto deadline = Clock::now() + std::chrono::milliseconds(options.upgrade_timeout_ms);
      auto remote = socket.remote_endpoint(ec);
      if (ec) continue;
      auto executor = socket.get_executor();
      auto link = std::make_shared<Link>(remote.address().to_string(), executor);
      const auto admission = table.admit(link);
      if (auto evicted = std::static_pointer_cast<Link>(admission.evicted)) {
        asio::post(evicted->strand, [evicted] { evicted->evict(); });
      }
      if (!admission.admitted) {
        socket.close(ec);
        continue;
      }
      if (tls) {
        asio::co_spawn(executor, serve_tls(std::move(socket), link, deadline), asio::detached);
      } else {
        asio::co_spawn(
            executor,
            serve(websocket::stream<beast::tcp_stream>(std::move(socket)), link, deadline),
            asio::detached);
      }
    }
  }

  // Every key_recheck_ms: the streams whose key no longer has a holder (signed out, reset,
  // expired) end. One lookup per key, off the connections' threads.
  asio::awaitable<void> recheck_keys() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(options.key_recheck_ms));
      beast::error_code ec;
      co_await timer.async_wait(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      std::unordered_map<std::string, std::vector<std::shared_ptr<Link>>> by_key;
      {
        std::lock_guard lock(mutex);
        for (auto& [ptr, weak] : streaming) {
          if (auto link = weak.lock()) by_key[link->key].push_back(std::move(link));
        }
      }
      for (auto& [key, links] : by_key) {
        bool live = true;
        try {
          live = options.key_holder(key).has_value();
        } catch (const std::exception& e) {
          // A store that does not answer ends no stream.
          spdlog::warn("speech service: cannot check a stream's key: {}", e.what());
        }
        if (live) continue;
        for (auto& link : links) {
          asio::post(link->strand, [link] {
            if (auto conv = link->conversation.lock()) {
              conv->revoked = true;
              conv->watch.cancel();
            }
          });
        }
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<Link> link,
                                  Clock::time_point deadline) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_context);
    beast::error_code ec;
    link->lowest = &beast::get_lowest_layer(ws);
    if (link->evicted) link->lowest->close();
    beast::get_lowest_layer(ws).expires_at(deadline);
    co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                             redirect_error(use_awaitable, ec));
    link->lowest = nullptr;
    if (ec) {
      table.release(*link);
      co_return;
    }
    co_await serve(std::move(ws), link, deadline);
  }

  std::optional<std::string> holder_of(std::string_view key) const {
    if (key.empty() || !options.key_holder) return std::nullopt;
    return options.key_holder(key);
  }

  // A place among the holder's streams, or nothing when they hold their share.
  std::unique_ptr<HolderTicket> take_stream_place(const std::string& holder) {
    {
      std::lock_guard lock(holders->mutex);
      int& n = holders->open[holder];
      if (options.max_streams_per_holder > 0 && n >= options.max_streams_per_holder) {
        return nullptr;
      }
      ++n;
    }
    return std::make_unique<HolderTicket>(holders, holder);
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

  // The connection's whole life after the accept (and TLS handshake): it leaves the table
  // however this ends.
  template <class Ws>
  asio::awaitable<void> serve(Ws ws, std::shared_ptr<Link> link, Clock::time_point deadline) {
    link->lowest = &beast::get_lowest_layer(ws);
    if (link->evicted) link->lowest->close();
    co_await converse(ws, link, deadline);
    link->lowest = nullptr;
    {
      std::lock_guard lock(mutex);
      streaming.erase(link.get());
    }
    table.release(*link);
  }

  template <class Ws>
  asio::awaitable<void> converse(Ws& ws, const std::shared_ptr<Link>& shared_link,
                                 Clock::time_point deadline) {
    Link& link = *shared_link;
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(0);
    // A client that never finishes its request is dropped at the upgrade's deadline.
    beast::get_lowest_layer(ws).expires_at(deadline);
    co_await http::async_read(ws.next_layer(), buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Being served now: no longer the first to make room for others.
    link.reading_since = 0;
    const auto& request = parser.get();
    const std::string id = request_id();

    std::optional<Refusal> refusal;
    ListenRequest listen;
    const std::string key(presented_key(request[http::field::authorization]));
    std::optional<std::string> holder;
    std::unique_ptr<HolderTicket> place;
    if (!websocket::is_upgrade(request)) {
      refusal = Refusal{400, "Bad Request", "Expected a WebSocket upgrade."};
    } else if (!(holder = holder_of(key))) {
      refusal = Refusal{401, "INVALID_AUTH", "Invalid credentials."};
    } else if (!(listen = parse_listen_target(request.target())).options) {
      refusal = listen.refusal;
    } else if (!(place = take_stream_place(*holder))) {
      refusal = Refusal{429, "TOO_MANY_REQUESTS",
                        "This user already has " + std::to_string(options.max_streams_per_holder) +
                            " speech streams open, the most one user may; end one first."};
    }
    if (refusal) {
      co_await refuse(ws.next_layer(), request.version(), *refusal, id);
      beast::get_lowest_layer(ws).socket().close(ec);
      co_return;
    }

    auto conv = std::make_shared<Conversation>(co_await asio::this_coro::executor);
    std::optional<Refusal> unavailable;
    try {
      if (auto rec = co_await open_decoder(*holder, key, *listen.options)) {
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
    link.conversation = conv;
    link.key = key;
    {
      std::lock_guard lock(mutex);
      streaming.emplace(&link, shared_link);
    }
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
    conv->watch.cancel();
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
    const auto window = std::chrono::milliseconds(options.idle_timeout_ms);
    while (!conv->done) {
      // A revoked stream ends as soon as the reader is not writing.
      conv->watch.expires_at(conv->revoked ? Clock::now() + std::chrono::milliseconds(50)
                                           : conv->last_frame + window);
      beast::error_code ec;
      co_await conv->watch.async_wait(redirect_error(use_awaitable, ec));
      if (conv->done || conv->session->ended()) co_return;
      if (conv->writing) continue;
      std::vector<Outgoing> out;
      if (conv->revoked) {
        out.push_back({true, "The key of this stream no longer works.", 1008});
      } else if (Clock::now() - conv->last_frame < window) {
        continue;
      } else {
        out = conv->session->on_idle();
      }
      // The reader waits in its read; a close started here completes it.
      for (const auto& o : out) {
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
  FairQueue loads{1};  // one user loads on one of the two threads at most
  asio::thread_pool loader{2};
  asio::thread_pool checker{1};
  net::ConnectionTable table;
  net::LogLimiter accept_log;
  std::shared_ptr<HolderCounts> holders = std::make_shared<HolderCounts>();
  std::mutex mutex;  // guards the map below
  std::unordered_map<const Link*, std::weak_ptr<Link>> streaming;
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
