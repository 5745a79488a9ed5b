#pragma once
// A stand-in for the streaming speech service on loopback, for tests: it records what a client
// sends and answers from a script keyed to the audio it has received. At the end it behaves as
// the real service does: results still in flight are lost on a bare close frame; after
// {"type":"CloseStream"} they are sent, then a Metadata message, then a close with 1000.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvane::testing {

struct FakeSttAction {
  // silence: from then on neither read, write nor close (pings go unanswered) until destroyed.
  enum class Kind { text, ping, close, drop, silence };
  Kind kind = Kind::text;
  // Runs once this many audio bytes have arrived (0: right after the upgrade).
  uint64_t after_bytes = 0;
  // The text message, the ping payload, or the close reason.
  std::string payload;
  uint16_t close_code = 1000;
  // A text held by the service: sent only after CloseStream, lost on a bare close frame.
  bool in_flight = false;
};

// What the service does on a later connection, in place of the first one's script and refusal.
struct FakeSttLater {
  std::vector<FakeSttAction> script;
  int refuse_status = 0;
};

struct FakeSttOptions {
  bool tls = true;
  std::string cert_file;  // PEM chain, for tls
  std::string key_file;
  std::vector<FakeSttAction> script;
  // Non-zero: refuse every upgrade with this HTTP status, the service's JSON body and headers.
  int refuse_status = 0;
  // Accept the connection and read the request, then never answer it.
  bool silent_upgrade = false;
  uint16_t port = 0;  // 0: any free port
  // False: binary frames are counted in `audio_bytes` but not kept (for long benchmark runs).
  bool record_audio = true;
  // The second, third, ... session; sessions past the list are served like its last entry.
  std::vector<FakeSttLater> later;
};

// One frame the client sent, or a pong it answered with.
struct FakeSttFrame {
  std::string kind;   // "binary", "text", "close", "ping" or "pong"
  std::string data;   // payload, or close reason
  uint16_t code = 0;  // close code; 0 for a close frame without one
};

struct FakeSttSession {
  std::string target;                          // the request target, path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<FakeSttFrame> frames;
  uint64_t audio_bytes = 0;
};

class FakeSttService {
 public:
  // Listens on 127.0.0.1 and serves on a thread of its own until destroyed.
  explicit FakeSttService(FakeSttOptions options);
  ~FakeSttService();
  FakeSttService(const FakeSttService&) = delete;
  FakeSttService& operator=(const FakeSttService&) = delete;

  uint16_t port() const;
  // wss://127.0.0.1:{port}, or ws:// without TLS.
  std::string url() const;
  // Sessions that got as far as a request, in order of arrival.
  std::vector<FakeSttSession> sessions() const;
  // Waits until `count` sessions have finished (the connection is gone).
  void wait_sessions_ended(std::size_t count) const;
  // Waits until `ready` holds for the sessions recorded so far.
  void wait_until(const std::function<bool(const std::vector<FakeSttSession>&)>& ready) const;
  // TLS handshakes that failed (a client that refused the certificate, for one).
  std::size_t failed_handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A test CA and a server certificate for localhost, 127.0.0.1 and ::1, made with openssl.
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
TestPki make_test_pki(const std::string& dir);
// A fresh directory under $TMPDIR (or /tmp).
std::string make_temp_dir();
void remove_dir(const std::string& dir);

// The service's own messages, in its shapes.
std::string results_message(const std::string& transcript, bool is_final, bool speech_final);
std::string metadata_message();

}  // namespace norvane::testing
