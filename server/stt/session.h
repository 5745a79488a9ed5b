#pragma once
// The listen protocol of the speech service, as pure code: the request's query in, and per
// stream the client's frames in and the service's messages out. No sockets here; the listener
// carries what this decides.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"

namespace norvane::stt {

struct ListenOptions {
  bool interim_results = false;
  bool punctuate = false;  // punctuate or smart_format
  bool vad_events = false;
  // Silence that ends speech (speech_final); nullopt for endpointing=false.
  std::optional<uint32_t> endpointing_ms = 10;
  // Silence after the last word before UtteranceEnd; nullopt when not asked for.
  std::optional<uint32_t> utterance_end_ms;
  std::string model = "general";
  // Whose voice the stream carries, from the request's `tag`: the interviewer's microphone
  // ("interviewer") or the candidate's side ("candidate"); empty when the client did not say.
  std::string side;
  // What the client asked to boost (`keyterm`, `keywords`), for this stream only.
  std::vector<BiasPhrase> boosts;
};

// A request the service refuses before the upgrade.
struct Refusal {
  int status = 400;
  std::string err_code;
  std::string err_msg;
};

struct ListenRequest {
  std::optional<ListenOptions> options;
  Refusal refusal;  // when !options
};

// Checks the request target (path and query). Values the local engine cannot honour (another
// encoding, rate, channel count or language) are refused with 400, like the cloud service does
// for values it does not know; unknown parameters are ignored.
ListenRequest parse_listen_target(std::string_view target);

// KEY of an Authorization header "Token KEY" (the scheme in any case); empty for anything else.
std::string_view presented_key(std::string_view header);

// "Token KEY" matches `key` (compared in constant time).
bool authorization_matches(std::string_view header, std::string_view key);

// A finished utterance as the service prints it: first letter and "I" capitalised, a question
// mark after a question, otherwise a full stop.
std::string punctuate_final(const std::vector<std::string>& words);

// What the service sends: a text message, or the close frame that ends the stream.
struct Outgoing {
  bool close = false;
  std::string text;   // the message, or the close reason
  uint16_t code = 0;  // close code
};

// Tuning of when results go out, in seconds of audio.
struct SessionTiming {
  double interim_interval = 0.25;  // a few interim results a second while someone speaks
  double soft_cut = 6.0;           // from here a short pause ends the segment (no speech_final)
  double hard_cut = 15.0;          // a segment never runs longer than this
  double min_endpoint = 0.3;       // the voice detector reports silence no sooner
};

class StreamSession {
 public:
  StreamSession(ListenOptions options, std::unique_ptr<Recognizer> recognizer,
                std::string request_id, SessionTiming timing = {});

  // One binary frame. An empty frame ends the stream like CloseStream.
  std::vector<Outgoing> on_audio(std::span<const uint8_t> bytes);
  // One text frame: KeepAlive, Finalize or CloseStream; anything else is ignored.
  std::vector<Outgoing> on_text(std::string_view text);
  // Nothing arrived for the idle window: the service gives up on the client.
  std::vector<Outgoing> on_idle();

  bool ended() const { return ended_; }
  // Audio received so far.
  double audio_seconds() const { return static_cast<double>(received_) / kSampleRate; }

 private:
  void finish(std::vector<Outgoing>& out, bool speech_final, bool from_finalize);
  void results(std::vector<Outgoing>& out, const std::vector<RecognizedWord>& words, bool is_final,
               bool speech_final, bool from_finalize);
  void note_words(const std::vector<RecognizedWord>& words);
  void close_stream(std::vector<Outgoing>& out);
  // Decoding and every decision happen per whole step of audio.
  void step(std::vector<Outgoing>& out);
  void decode_pending();

  ListenOptions options_;
  std::unique_ptr<Recognizer> rec_;
  std::string request_id_;
  SessionTiming timing_;

  std::optional<uint8_t> odd_byte_;  // half a sample split across frames
  std::vector<int16_t> pending_;     // less than a step, not decoded yet
  uint64_t received_ = 0;            // samples
  uint64_t decoded_ = 0;
  double audio_s_ = 0;  // stream time decoded so far, the clock of every decision
  double segment_start_ = 0;
  bool speech_in_segment_ = false;
  bool speech_started_sent_ = false;
  double last_interim_at_ = -1;
  std::string last_interim_;
  double last_word_end_ = 0;
  bool utterance_end_due_ = false;  // a word came after the last UtteranceEnd
  bool ended_ = false;
};

}  // namespace norvane::stt
