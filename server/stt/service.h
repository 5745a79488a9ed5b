#pragma once
// The local streaming speech service: WebSocket listener at /v1/listen, one decoder per
// connection, as many connections as the engine has decoders for. Plain ws:// unless given a
// certificate.

#include <cstdint>
#include <functional>
#include <memory>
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
  // Whether a client presenting "Authorization: Token KEY" may open a stream. Called on the
  // service's threads for every upgrade request.
  std::function<bool(std::string_view key)> key_accepted;
  // Phrases likely to be said in a stream opened with this (accepted) key, for the stream's
  // side ("interviewer", "candidate" or empty when the client did not say): the key holder's
  // open interview. Called off the connections' threads, before the stream's decoder opens.
  std::function<std::vector<BiasPhrase>(std::string_view key, std::string_view side)> phrases_for;
  int idle_timeout_ms = 10000;  // nothing from the client for this long: close 1011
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
