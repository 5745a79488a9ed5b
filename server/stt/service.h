#pragma once
// The local streaming speech service: WebSocket listener at /v1/listen, one decoder per
// connection, as many connections as the engine has decoders for. Plain ws:// unless given a
// certificate. Bounded like the API: connections in all and per address, a deadline for the
// upgrade, streams per user; a stream ends when its key stops working.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine.h"
#include "session.h"

namespace norvane::stt {

struct SpeechServiceOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;      // 0: any free port
  std::string cert_file;  // PEM chain and key: TLS (wss://) when both are set
  std::string key_file;
  // Who may open a stream with "Authorization: Token KEY": the key's holder (any stable name of
  // the user it was issued to), nothing when the key is not accepted. Called on the service's
  // threads for every upgrade request, and every key_recheck_ms for the keys of open streams.
  std::function<std::optional<std::string>(std::string_view key)> key_holder;
  // Phrases likely to be said in a stream opened with this (accepted) key, for the stream's
  // side ("interviewer", "candidate" or empty when the client did not say): the key holder's
  // open interview. Called off the connections' threads, before the stream's decoder opens.
  std::function<std::vector<BiasPhrase>(std::string_view key, std::string_view side)> phrases_for;
  int idle_timeout_ms = 10000;  // nothing from the client for this long: close 1011
  // From the connection's accept to its whole upgrade request (TLS handshake included).
  int upgrade_timeout_ms = 5000;
  // Connections held at once, upgraded or not; beyond, the slowest to send its upgrade request
  // makes room, else the new one is closed unread.
  int max_connections = 512;
  int max_connections_per_address = 64;
  int max_streams_per_holder = 4;  // 429 beyond; 0: only the engine's limit
  int key_recheck_ms = 5000;       // a stream whose key stopped working ends within this
  int threads = 4;
  SessionTiming timing;
};

class SpeechService {
 public:
  // Binds and starts serving on threads of its own. Throws std::runtime_error when the address
  // cannot be bound or the certificate cannot be read.
  SpeechService(SpeechServiceOptions options, std::shared_ptr<SpeechEngine> engine);
  ~SpeechService();
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  uint16_t port() const;
  // ws://HOST:PORT or wss://HOST:PORT, what a client puts in DEEPGRAM_URL.
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh random key (hex).
std::string make_speech_key();

}  // namespace norvane::stt
