// The only translation unit of the speech stream that sees Beast: one coroutine per role reads
// the service while a second one sends the audio, on an io_context of the calling thread.
#include <utility>

#include "speech/deepgram.h"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/emit.h"
#include "speech/reconnect.h"
#include "speech/segmentation.h"
#include "speech/service_message.h"
#include "speech/stream_settings.h"

namespace norvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Ws = websocket::stream<tcp::socket>;
using Wss = websocket::stream<ssl::stream<tcp::socket>>;

constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
constexpr std::string_view kKeepAlive = R"({"type":"KeepAlive"})";

// The service closes a connection that sends nothing for 10 s; a quiet call is not idle.
constexpr std::chrono::seconds kKeepAliveEvery{4};

// 16 kHz mono 16-bit audio, as requested in the listen query.
constexpr uint64_t kBytesPerSecond = 32'000;
// Audio kept per role while the service cannot be reached (and sent audio it has not finished).
constexpr uint64_t kBacklogSeconds = 60;

// How long the service may stay silent: while connecting, and on an open connection, where a
// ping goes out after half of it and the pong (or any frame) counts as an answer. A service that
// accepts and then hangs would otherwise hold the stream, and the text said so far, forever.
constexpr uint32_t kDefaultTimeoutMs = 15'000;

std::chrono::milliseconds service_timeout() {
  const auto env = process_env("NORVANE_STT_TIMEOUT_MS");
  const auto ms = env ? parse_u32_setting(*env) : std::nullopt;
  return std::chrono::milliseconds(ms && *ms > 0 ? *ms : kDefaultTimeoutMs);
}

std::string seconds_text(std::chrono::milliseconds t) {
  return fmt::format("{:g} s", static_cast<double>(t.count()) / 1000.0);
}

// How one connection ended.
enum class End { finished, refused, failed, lost };

struct Stream {
  Stream(AppHandle& a, CaptureState& c, std::string r, std::shared_ptr<AudioChannel> ch)
      : app(a), capture(c), role(std::move(r)), audio(std::move(ch)) {}

  AppHandle& app;
  CaptureState& capture;
  std::string role;
  std::shared_ptr<AudioChannel> audio;
  UtteranceBuffer buffer;
  AudioBacklog backlog{kBacklogSeconds * kBytesPerSecond};
  ReconnectPolicy policy;
  uint64_t bytes_sent = 0;
  uint64_t dropped_in_outage = 0;
  bool audio_ended = false;  // the producer is done; what the backlog holds is the rest
  bool ever_connected = false;
  std::chrono::milliseconds timeout{kDefaultTimeoutMs};

  // Of the current connection.
  bool audio_open = true;
  bool connected = false;
  bool connect_timed_out = false;
  // Set when either side ends the exchange; the other side then stops without reporting.
  bool loop_left = false;
  std::function<void()> wake_sender;  // set while the sender runs
  End end = End::finished;
  std::string end_text;
  unsigned refused_status = 0;

  void new_connection() {
    audio_open = true;
    connected = false;
    connect_timed_out = false;
    loop_left = false;
    end = End::finished;
    end_text.clear();
    refused_status = 0;
    backlog.rewind();
  }
  // The first trouble of a connection is the one that counts.
  void fail(End how, std::string text) {
    if (loop_left && end != End::finished) return;
    loop_left = true;
    end = how;
    end_text = std::move(text);
  }
};

// Moves what the helper has delivered into the backlog, noting the end of the audio.
void pull_audio(Stream& s) {
  AudioChannel::Chunk chunk;
  while (!s.audio_ended) {
    const auto pop = s.audio->try_pop(chunk);
    if (pop == AudioChannel::Pop::empty) break;
    if (pop == AudioChannel::Pop::ended || chunk.empty()) {
      s.audio_ended = true;
      break;
    }
    s.backlog.add(std::move(chunk));
  }
  if (const auto dropped = s.backlog.take_dropped()) {
    if (s.dropped_in_outage == 0) {
      spdlog::warn(
          "Deepgram[{}]: {} s of audio kept while the service is away; the oldest is "
          "dropped from now on",
          s.role, kBacklogSeconds);
    }
    s.dropped_in_outage += dropped;
  }
}

// A final result: the audio up to its end is finished, so it need not go out again.
void note_finished_audio(Stream& s, const ServiceMessage& m) {
  if (!m.start || !m.duration) return s.backlog.confirm_all();
  const double end_s = *m.start + *m.duration;
  if (!(end_s > 0)) return;
  s.backlog.confirm_through(static_cast<uint64_t>(std::min(end_s, 1e9) * kBytesPerSecond));
}

std::chrono::milliseconds audio_ms(uint64_t bytes) {
  return std::chrono::milliseconds(bytes * 1000 / kBytesPerSecond);
}

std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The connection failure text, with the service's own reason for a refused upgrade.
std::string refusal_text(const http::response<http::string_body>& res) {
  std::string text =
      "HTTP error: " + std::to_string(res.result_int()) + " " + std::string(res.reason());
  if (const auto it = res.find("dg-error"); it != res.end())
    text += ": " + std::string(it->value());
  return text;
}

std::string host_header(const ServiceAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + address.host + "]" : address.host;
  const bool default_port = address.port == (address.tls ? "443" : "80");
  return default_port ? host : host + ":" + address.port;
}

// Resolves the service's host and connects the TCP socket under the WebSocket.
asio::awaitable<beast::error_code> connect_tcp(tcp::socket& socket, const ServiceAddress& address) {
  beast::error_code ec;
  tcp::resolver resolver(socket.get_executor());
  const auto endpoints = co_await resolver.async_resolve(
      address.host, address.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<beast::error_code> open_transport(Ws& ws, const ServiceAddress& address) {
  co_return co_await connect_tcp(ws.next_layer(), address);
}

// TCP, then TLS with the peer's certificate checked against the trusted store and the host name.
asio::awaitable<beast::error_code> open_transport(Wss& ws, const ServiceAddress& address) {
  auto& tls = ws.next_layer();
  beast::error_code ec = co_await connect_tcp(tls.next_layer(), address);
  if (ec) co_return ec;
  asio::ip::make_address(address.host, ec);
  const bool ip_literal = !ec;
  ec = {};
  if (!ip_literal && !SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str())) {
    co_return beast::error_code(static_cast<int>(::ERR_get_error()),
                                asio::error::get_ssl_category());
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(address.host));
  co_await tls.async_handshake(ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Sends the audio in order, one binary message per chunk (what the last connection left
// unfinished first), a KeepAlive whenever none has gone out for a while, and CloseStream behind
// the last chunk.
template <class WsT>
asio::awaitable<void> send_audio(WsT& ws, Stream& s) {
  asio::posix::stream_descriptor ready(ws.get_executor(), ::dup(s.audio->ready_fd()));
  s.wake_sender = [&ready] { ready.cancel(); };
  struct Unset {
    Stream& s;
    ~Unset() { s.wake_sender = nullptr; }
  } unset{s};
  asio::steady_timer tick(ws.get_executor());
  beast::error_code ec;
  const auto write_failed = [&] {
    // Aborted: the reader ended the exchange (the service closed) and reports it itself.
    if (s.loop_left || ec == asio::error::operation_aborted || ec == websocket::error::closed)
      return;
    s.fail(End::lost,
           fmt::format("Failed to send audio to Deepgram[{}]: {}", s.role, ec.message()));
    beast::get_lowest_layer(ws).close(ec);
  };
  while (!s.loop_left) {
    s.audio->clear_ready();
    pull_audio(s);
    AudioChannel::Chunk chunk;
    if (s.backlog.next(chunk)) {
      if (s.bytes_sent == 0) spdlog::info("Deepgram[{}]: sending first audio bytes", s.role);
      s.bytes_sent += chunk.size();
      ws.binary(true);
      co_await ws.async_write(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return write_failed();
      continue;
    }
    if (s.audio_ended) {
      s.audio_open = false;
      s.audio->close_receiver();
      // A bare close frame would make the service drop results still in flight; CloseStream
      // has it finish the audio, send the last results and close by itself.
      ws.text(true);
      co_await ws.async_write(asio::buffer(kCloseStream.data(), kCloseStream.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    tick.expires_after(kKeepAliveEvery);
    tick.async_wait([&ready](beast::error_code e) {
      if (!e) ready.cancel();
    });
    co_await ready.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    const bool quiet = ec == asio::error::operation_aborted;
    tick.cancel();
    if (s.loop_left || !quiet) continue;
    ws.text(true);
    co_await ws.async_write(asio::buffer(kKeepAlive.data(), kKeepAlive.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return write_failed();
  }
}

// Why the read loop's end is a failure to show, or nothing for the normal end after CloseStream.
std::optional<std::string> stream_failure(const beast::error_code& ec,
                                          const websocket::close_reason& reason, const Stream& s) {
  if (ec == beast::error::timeout)
    return "no message or ping answer from the service for " + seconds_text(s.timeout);
  if (ec != websocket::error::closed) return ec.message();
  const bool clean =
      reason.code == websocket::close_code::normal || reason.code == websocket::close_code::none;
  if (clean && !s.audio_open) return std::nullopt;
  std::string text = fmt::format("closed by the service ({}", static_cast<unsigned>(reason.code));
  if (!reason.reason.empty()) text += " " + std::string(reason.reason.data(), reason.reason.size());
  return text + ")";
}

template <class WsT>
asio::awaitable<void> run_stream(WsT& ws, Stream& s, const ServiceAddress& address,
                                 std::string target, std::string api_key) {
  // One limit for TCP, TLS and the upgrade together: closing the socket fails whichever is pending.
  asio::steady_timer watchdog(ws.get_executor());
  watchdog.expires_after(s.timeout);
  watchdog.async_wait([&ws, &s](beast::error_code e) {
    if (e) return;
    s.connect_timed_out = true;
    beast::get_lowest_layer(ws).close(e);
  });
  beast::error_code ec = co_await open_transport(ws, address);
  websocket::response_type res;
  if (!ec) {
    ws.set_option(
        websocket::stream_base::decorator([key = std::move(api_key)](websocket::request_type& req) {
          req.set(http::field::authorization, "Token " + key);
          req.set(http::field::user_agent, "norvane");
        }));
    co_await ws.async_handshake(res, host_header(address), target,
                                asio::redirect_error(asio::use_awaitable, ec));
  }
  watchdog.cancel();
  if (ec == websocket::error::upgrade_declined) {
    s.fail(End::refused, "Deepgram connection failed: " + refusal_text(res));
    s.refused_status = res.result_int();
    co_return;
  }
  // A limit that fired as the upgrade completed has closed the socket: that counts as no answer.
  if (ec || s.connect_timed_out) {
    const auto why = s.connect_timed_out
                         ? "no answer from the service within " + seconds_text(s.timeout)
                         : ec.message();
    s.fail(End::failed, "Deepgram connection failed: " + why);
    co_return;
  }
  spdlog::info("Deepgram[{}] streaming connected", s.role);
  s.connected = true;
  s.ever_connected = true;
  if (s.policy.in_outage() && s.dropped_in_outage > 0) {
    spdlog::warn("Deepgram[{}]: {} ms of audio dropped while the service was away", s.role,
                 audio_ms(s.dropped_in_outage).count());
  }
  s.dropped_in_outage = 0;
  s.policy.connected(ReconnectPolicy::Clock::now());
  emit_speech_connection(s.app, s.role, SpeechConnection::connected);
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = s.timeout;  // the closing handshake
  limits.idle_timeout = s.timeout;
  limits.keep_alive_pings = true;
  ws.set_option(limits);

  asio::co_spawn(ws.get_executor(), send_audio(ws, s), [&ws, &s](std::exception_ptr e) {
    if (!e || s.loop_left) return;
    s.fail(End::lost, fmt::format("Failed to send audio to Deepgram[{}]: {}", s.role, what(e)));
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  });

  beast::flat_buffer message;
  for (;;) {
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (ws.got_text()) {
      const auto data = message.cdata();
      if (auto m = parse_service_message(
              std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        if (m->type == "Results" && m->is_final) note_finished_audio(s, *m);
        handle_message(s.app, s.role, s.buffer, std::move(*m));
      }
    }
    message.clear();
  }
  // The service's close frame has been answered by the read itself. A failure is reported unless
  // the sender already gave up and cut the connection; so is a close that ends the stream early
  // or with an error code, or the user would not learn that nothing more is transcribed.
  if (!s.loop_left) {
    if (const auto why = stream_failure(ec, ws.reason(), s))
      s.fail(End::lost, fmt::format("Deepgram[{}] stream error: {}", s.role, *why));
  }
  s.loop_left = true;
  // Wakes the sender if it waits for audio, and fails its write if one is pending. The audio
  // channel stays open: a new connection may carry on with it.
  if (s.wake_sender) s.wake_sender();
  beast::get_lowest_layer(ws).close(ec);
}

SpeechFailure classify(const Stream& s) {
  if (s.end != End::refused) return SpeechFailure::transient;
  const unsigned status = s.refused_status;
  if (status == 401 || status == 403) return SpeechFailure::refused_key;
  if (status == 408 || status == 429 || status >= 500) return SpeechFailure::transient;
  return SpeechFailure::permanent;
}

// Waits `delay` before the next try, keeping the audio that arrives meanwhile. False when the
// audio ends first (capture stopped): then there is nothing left to reconnect for.
bool wait_for_retry(Stream& s, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    s.audio->clear_ready();
    pull_audio(s);
    if (s.audio_ended) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{s.audio->ready_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return true;
  }
}

// One connection, from the TCP connect to its end; how it ended is left in `s`.
void connect_once(Stream& s, const ServiceAddress& address, ssl::context* tls,
                  const std::string& target, const std::string& api_key) {
  s.new_connection();
  const auto broke = [&s](const std::string& why) {
    if (s.connected) {
      s.fail(End::lost, fmt::format("Deepgram[{}] stream error: {}", s.role, why));
    } else {
      s.fail(End::failed, "Deepgram connection failed: " + why);
    }
  };
  try {
    asio::io_context io;
    const auto report = [&](std::exception_ptr e) {
      if (e) broke(what(e));
    };
    std::optional<Ws> ws;
    std::optional<Wss> wss;
    if (tls) {
      wss.emplace(io, *tls);
      asio::co_spawn(io, run_stream(*wss, s, address, target, api_key), report);
    } else {
      ws.emplace(io);
      asio::co_spawn(io, run_stream(*ws, s, address, target, api_key), report);
    }
    io.run();
  } catch (const std::exception& ex) {
    broke(ex.what());
  }
  s.wake_sender = nullptr;
}

}  // namespace

void run_deepgram(AppHandle& app, CaptureState& capture, std::string role, std::string api_key,
                  std::shared_ptr<AudioChannel> audio, SpeechKeySource refresh_key) {
  Stream s{app, capture, std::move(role), std::move(audio)};
  s.timeout = service_timeout();
  const auto settings = settings_for_role(s.role);
  spdlog::info("Deepgram[{}] model: {}, endpointing={}ms, utterance_end={}ms", s.role,
               settings.model, settings.endpointing_ms, settings.utterance_end_ms);

  const auto fail = [&](std::string_view why) {
    emit_capture_error(app, capture, fmt::format("Deepgram connection failed: {}", why));
    s.audio->close_receiver();
  };
  const auto url = process_env("DEEPGRAM_URL");
  auto address = parse_service_address(url ? *url : kDefaultServiceUrl);
  if (!address) return fail(address.error());
  if (const auto problem = request_problem(api_key, settings.model)) return fail(*problem);
  const std::string target = "/v1/listen?" + build_listen_query(settings);

  std::optional<ssl::context> tls_context;
  try {
    if (address.value().tls) {
      tls_context.emplace(ssl::context::tls_client);
      tls_context->set_default_verify_paths();
    }
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }

  for (;;) {
    connect_once(s, address.value(), tls_context ? &*tls_context : nullptr, target, api_key);
    if (s.end == End::finished) break;
    ReconnectPolicy::Step step;
    const auto now = ReconnectPolicy::Clock::now();
    if (s.end == End::lost && !s.audio_ended) {
      // Mid-call: the words go on being kept while the stream comes back.
      spdlog::warn("Deepgram[{}] connection lost, reconnecting: {}", s.role, s.end_text);
      emit_speech_connection(app, s.role, SpeechConnection::reconnecting);
      // What was recognised so far is final now; audio after it is sent again.
      flush_on_close(app, s.role, s.buffer);
      step = s.policy.lost(now);
    } else if (!s.policy.in_outage()) {
      // The first connection failed, or the last one after the audio had ended.
      emit_capture_error(app, capture, s.end_text);
      break;
    } else {
      spdlog::info("Deepgram[{}] reconnect failed: {}", s.role, s.end_text);
      step = s.policy.failed(classify(s), now);
    }
    if (step.give_up) {
      emit_capture_error(app, capture, s.end_text);
      break;
    }
    if (!wait_for_retry(s, step.delay)) {
      spdlog::info("Deepgram[{}]: audio ended while the service was away", s.role);
      break;
    }
    if (step.refresh_key && refresh_key) {
      // The key itself never reaches a log.
      auto key = refresh_key();
      if (key && !request_problem(key.value(), settings.model)) {
        api_key = std::move(key).value();
      } else {
        spdlog::warn("Deepgram[{}]: speech key not renewed: {}", s.role,
                     key ? "unusable key" : key.error());
      }
    }
  }
  s.audio->close_receiver();
  if (!s.ever_connected) return;

  flush_on_close(app, s.role, s.buffer);
  spdlog::info("Deepgram[{}]: audio stream ended ({} bytes sent)", s.role, s.bytes_sent);
}

}  // namespace norvane
