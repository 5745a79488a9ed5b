/*
 * Turns a listen request's target into stream options or a refusal, checks the Token authorization
 * header, and runs one stream's session. Raw little-endian 16-bit samples arrive through on_audio
 * and are decoded in steps of kStepSamples; the recognizer's speech state then drives interim and
 * final Results, SpeechStarted and UtteranceEnd messages as JSON text frames. Each on_* call
 * returns the frames to send, in order, with a close frame last when there is one. A segment runs
 * from segment_start_ to audio_s_, both in seconds of decoded audio, and once ended_ is set every
 * later call returns nothing.
 */
#include "session.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

namespace norvane::stt {
namespace {

using ojson = nlohmann::ordered_json;

// Returns the digit's value 0 to 15, or -1 for anything else, so callers can test both digits
// before using either.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: '+' becomes a space and %XX with two hex digits becomes that byte; a '%'
// not followed by two hex digits is kept as is, so "%4" or "%zz" pass through unchanged. For
// example "a%20b+c" gives "a b c".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two hex digits; the loop's ++i then moves past the second one.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Accepts only 1 to 10 ASCII digits, so no sign, space or empty string; ten digits cannot overflow
// the 64-bit accumulator, and anything above 4294967295, such as "4294967296", is refused.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

Refusal bad_request(std::string msg) {
  return {400, "Bad Request", std::move(msg)};
}

// Leading words that make punctuate_final end with '?'; they are compared exactly, so only
// lower-case forms match.
const char* const kQuestionWords[] = {
    "who",   "what",   "when",  "where",   "why",    "how",   "which", "whose",    "whom",
    "is",    "are",    "am",    "was",     "were",   "do",    "does",  "did",      "can",
    "could", "would",  "will",  "should",  "shall",  "have",  "has",   "may",      "might",
    "isn't", "aren't", "don't", "doesn't", "didn't", "can't", "won't", "wouldn't", "couldn't"};

bool is_question_start(const std::string& w) {
  for (const char* q : kQuestionWords) {
    if (w == q) return true;
  }
  return false;
}

// Upper-cases the pronoun "i" and contractions starting "i'" wherever they appear, and the first
// ASCII letter of the first word; all other letters are left as they are.
std::string capitalise_word(std::string w, bool first) {
  if (w == "i" || w.starts_with("i'")) w[0] = 'I';
  if (first && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
  return w;
}

// UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ; the milliseconds and the seconds come from the same clock
// reading.
std::string iso_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

// Rounds seconds to the nearest millisecond, halves upward for positive values: 0.0016 s becomes
// 1.6 + 0.5, truncated to 2, giving 0.002.
double round_ms(double s) {
  return static_cast<double>(static_cast<int64_t>(s * 1000 + 0.5)) / 1000;
}

// The documented reason of the service's idle close (its code NET-0001 is in the link).
constexpr const char* kIdleReason =
    "Deepgram did not receive audio data or a text message within the timeout window. See "
    "https://dpgr.am/net0001";

}  // namespace

// Only /v1/listen, with or without a trailing slash, is served. keyterm, keywords and tag values
// are kept as lists in order, while any other key keeps its last value. The first refusal found
// wins and later checks are skipped, so a bad request gets one message.
ListenRequest parse_listen_target(std::string_view target) {
  ListenRequest r;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (path != "/v1/listen" && path != "/v1/listen/") {
    r.refusal = {404, "Not Found", "No such endpoint."};
    return r;
  }
  std::map<std::string, std::string> params;
  // Repeatable parameters, in order.
  std::vector<std::string> keyterms, keywords, tags;
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Empty pairs from "&&" or a trailing '&' are skipped; a key with no '=' gets an empty
      // value, which flag then refuses.
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      const std::string key = percent_decode(pair.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
      if (key == "keyterm") {
        keyterms.push_back(value);
      } else if (key == "keywords") {
        keywords.push_back(value);
      } else if (key == "tag") {
        tags.push_back(value);
      } else {
        params[key] = value;
      }
    }
  }
  ListenOptions o;
  auto get = [&](const char* k) -> const std::string* {
    auto it = params.find(k);
    return it == params.end() ? nullptr : &it->second;
  };
  std::optional<Refusal> refused;
  // Only exact "true" or "false" are accepted; an absent parameter keeps the default, and only the
  // first bad flag sets the refusal.
  auto flag = [&](const char* k, bool& into) {
    if (const auto* v = get(k)) {
      if (*v == "true") {
        into = true;
      } else if (*v == "false") {
        into = false;
      } else if (!refused) {
        refused = bad_request(std::string("Invalid value for ") + k + ": must be true or false.");
      }
    }
  };
  flag("interim_results", o.interim_results);
  flag("punctuate", o.punctuate);
  bool smart = false;
  flag("smart_format", smart);
  // smart_format=true also turns punctuation on; smart_format=false never turns off
  // punctuate=true.
  o.punctuate = o.punctuate || smart;
  flag("vad_events", o.vad_events);
  bool multichannel = false;
  flag("multichannel", multichannel);

  const auto* encoding = get("encoding");
  const auto* rate = get("sample_rate");
  const auto* channels = get("channels");
  const auto* language = get("language");
  // The format checks run only when every flag parsed. encoding and sample_rate are required;
  // channels may be absent or "1"; language may be absent, "en", or anything starting "en-".
  if (refused) {
  } else if (!encoding || *encoding != "linear16") {
    refused = bad_request("This service takes raw audio only: encoding=linear16.");
  } else if (!rate || *rate != "16000") {
    refused = bad_request("This service takes sample_rate=16000 only.");
  } else if ((channels && *channels != "1") || multichannel) {
    refused = bad_request("This service takes one channel only.");
  } else if (language && *language != "en" && !language->starts_with("en-")) {
    refused = bad_request("This service recognises English only (language=en).");
  }
  if (!refused) {
    // true means 10 ms, false turns endpointing off, and a number is milliseconds; step raises any
    // value below the session's minimum endpoint to that minimum.
    if (const auto* v = get("endpointing")) {
      if (*v == "false") {
        o.endpointing_ms.reset();
      } else if (*v == "true") {
        o.endpointing_ms = 10;
      } else if (auto ms = parse_u32(*v)) {
        o.endpointing_ms = *ms;
      } else {
        refused = bad_request("Invalid value for endpointing.");
      }
    }
  }
  if (!refused) {
    // Refused unless interim_results=true was given, because the flags are read before this check.
    if (const auto* v = get("utterance_end_ms")) {
      auto ms = parse_u32(*v);
      if (!ms) {
        refused = bad_request("Invalid value for utterance_end_ms.");
      } else if (!o.interim_results) {
        refused = bad_request("utterance_end_ms requires interim_results=true.");
      } else {
        o.utterance_end_ms = *ms;
      }
    }
  }
  // The limit counts keyterm and keywords values together, before any of them is checked for
  // length or content.
  if (!refused && keyterms.size() + keywords.size() > kMaxBoostTerms) {
    refused = bad_request("Too many keyterm and keywords values: at most " +
                          std::to_string(kMaxBoostTerms) + " together.");
  }
  for (const auto& t : keyterms) {
    if (refused) break;
    if (t.size() > kMaxBoostLength || bias_words(t).empty()) {
      refused = bad_request("Invalid keyterm: 1 to " + std::to_string(kMaxBoostLength) +
                            " bytes with at least one letter or digit.");
    } else {
      o.boosts.push_back({t, kKeytermWeight});
    }
  }
  for (const auto& k : keywords) {
    if (refused) break;
    const auto kw = parse_keyword(k);
    if (!kw) {
      refused = bad_request("Invalid keywords value: WORD or WORD:BOOST, at most " +
                            std::to_string(kMaxBoostLength) + " bytes, boost within -10 to 10.");
    } else if (const int w = boost_weight(kw->boost); w > 0) {
      o.boosts.push_back({kw->word, w});
    }
  }
  // Unknown tags are ignored, and when both sides are tagged the last one wins.
  for (const auto& t : tags) {
    if (t == "interviewer" || t == "candidate") o.side = t;
  }
  if (const auto* v = get("model"); v && !v->empty()) o.model = *v;
  if (refused) {
    r.refusal = *refused;
  } else {
    r.options = std::move(o);
  }
  return r;
}

// Returns what follows a case-insensitive "Token " scheme, or empty when the header has another
// scheme or is too short; "Token " alone also gives empty.
std::string_view presented_key(std::string_view header) {
  constexpr std::string_view kScheme = "token ";
  if (header.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return {};
  }
  return header.substr(kScheme.size());
}

// Every byte is compared without stopping at the first mismatch, so the time taken depends on
// length only; an empty expected key never matches.
bool authorization_matches(std::string_view header, std::string_view key) {
  const std::string_view given = presented_key(header);
  if (key.empty() || given.size() != key.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(key[i]);
  }
  return diff == 0;
}

// Joins the words with single spaces, capitalises them, and ends with '?' when the first word is a
// question word, else '.': {"how","are","you"} gives "How are you?". An empty list gives an empty
// string.
std::string punctuate_final(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += capitalise_word(words[i], i == 0);
  }
  if (!out.empty()) out += is_question_start(words.front()) ? '?' : '.';
  return out;
}

StreamSession::StreamSession(ListenOptions options, std::unique_ptr<Recognizer> recognizer,
                             std::string request_id, SessionTiming timing)
    : options_(std::move(options)),
      rec_(std::move(recognizer)),
      request_id_(std::move(request_id)),
      timing_(timing) {}

// Records the end time of the latest word and arms UtteranceEnd. A later-ending word moves the
// mark forward, and once UtteranceEnd has been sent any new words re-arm it, even if they end
// earlier.
void StreamSession::note_words(const std::vector<RecognizedWord>& words) {
  if (words.empty()) return;
  if (words.back().end_s > last_word_end_ || !utterance_end_due_) {
    last_word_end_ = words.back().end_s;
    utterance_end_due_ = true;
  }
}

// Builds one Results message. Final punctuated transcripts get end punctuation, while interim ones
// are only capitalised. Confidence is the lowest word confidence, or 0 with no words, and duration
// and start describe the current segment.
void StreamSession::results(std::vector<Outgoing>& out, const std::vector<RecognizedWord>& words,
                            bool is_final, bool speech_final, bool from_finalize) {
  std::vector<std::string> plain;
  for (const auto& w : words) plain.push_back(w.text);
  std::string transcript;
  if (options_.punctuate && is_final) {
    transcript = punctuate_final(plain);
  } else {
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (i) transcript += ' ';
      transcript += options_.punctuate ? capitalise_word(plain[i], i == 0) : plain[i];
    }
  }
  double confidence = words.empty() ? 0.0 : 1.0;
  ojson word_list = ojson::array();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    confidence = std::min(confidence, w.confidence);
    ojson jw = {{"word", w.text},
                {"start", round_ms(w.start_s)},
                {"end", round_ms(w.end_s)},
                {"confidence", w.confidence}};
    if (options_.punctuate) {
      std::string p = capitalise_word(w.text, i == 0);
      // The last word of a final transcript takes the same '?' or '.' that punctuate_final
      // appended, read back from the transcript's last character.
      if (is_final && i + 1 == words.size()) p += transcript.back();
      jw["punctuated_word"] = p;
    }
    word_list.push_back(std::move(jw));
  }
  ojson j = {
      {"type", "Results"},
      {"channel_index", {0, 1}},
      {"duration", round_ms(audio_s_ - segment_start_)},
      {"start", round_ms(segment_start_)},
      {"is_final", is_final},
      {"speech_final", speech_final},
      {"channel",
       {{"alternatives",
         {{{"transcript", transcript},
           {"confidence", confidence},
           {"words", std::move(word_list)}}}}}},
      {"metadata",
       {{"request_id", request_id_},
        {"model_info",
         {{"name", options_.model}, {"version", "pocketsphinx-5prealpha"}, {"arch", "local"}}},
        {"model_uuid", "00000000-0000-0000-0000-000000000000"}}},
      {"from_finalize", from_finalize}};
  out.push_back({false, j.dump(), 0});
}

// Closes the current segment: the recognizer's final words go out as a final Results, and the next
// segment starts at the current audio time. SpeechStarted can be sent again only after a
// speech_final finish, so a segment cut for length does not repeat it.
void StreamSession::finish(std::vector<Outgoing>& out, bool speech_final, bool from_finalize) {
  const auto words = rec_->finish_segment();
  note_words(words);
  results(out, words, true, speech_final, from_finalize);
  segment_start_ = audio_s_;
  speech_in_segment_ = false;
  last_interim_.clear();
  last_interim_at_ = -1;
  if (speech_final) speech_started_sent_ = false;
}

// An empty binary frame ends the stream just as CloseStream does. Bytes are paired little-endian
// into samples, and an odd trailing byte is held and joined with the next frame's first byte, so
// frames need not end on sample boundaries. Each full step of kStepSamples is decoded as soon as
// it fills.
std::vector<Outgoing> StreamSession::on_audio(std::span<const uint8_t> bytes) {
  std::vector<Outgoing> out;
  if (ended_) return out;
  if (bytes.empty()) {
    close_stream(out);
    return out;
  }
  std::size_t i = 0;
  auto sample = [](uint8_t lo, uint8_t hi) {
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  };
  auto take = [&](int16_t s) {
    pending_.push_back(s);
    ++received_;
    if (pending_.size() == kStepSamples) step(out);
  };
  // bytes is non-empty here, so the held byte always has a partner.
  if (odd_byte_) {
    take(sample(*odd_byte_, bytes[0]));
    odd_byte_.reset();
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) take(sample(bytes[i], bytes[i + 1]));
  if (i < bytes.size()) odd_byte_ = bytes[i];
  return out;
}

// The audio clock advances only by decoded samples, so audio_s_ lags behind received_ by whatever
// is still pending.
void StreamSession::decode_pending() {
  rec_->feed(pending_);
  decoded_ += pending_.size();
  audio_s_ = static_cast<double>(decoded_) / kSampleRate;
  pending_.clear();
}

// Runs after each full step. Detected speech opens the segment. Inside it, silence reaching the
// endpoint closes it as speech_final, and a long segment is cut without speech_final: at soft_cut
// during silence, or at hard_cut regardless. Otherwise an interim goes out at most once every
// interim_interval seconds of audio.
void StreamSession::step(std::vector<Outgoing>& out) {
  decode_pending();
  const bool speaking = rec_->in_speech();
  if (speaking && !speech_in_segment_) {
    speech_in_segment_ = true;
    if (options_.vad_events && !speech_started_sent_) {
      speech_started_sent_ = true;
      out.push_back(
          {false,
           ojson{{"type", "SpeechStarted"}, {"channel", {0, 1}}, {"timestamp", round_ms(audio_s_)}}
               .dump(),
           0});
    }
  }
  if (speech_in_segment_) {
    const double silence = speaking ? 0.0 : audio_s_ - rec_->voice_ended_at();
    const double age = audio_s_ - segment_start_;
    // For example, endpointing=500 gives 0.5 s unless the minimum is larger; -1 disables endpoint
    // closes.
    const double endpoint = options_.endpointing_ms
                                ? std::max(timing_.min_endpoint, *options_.endpointing_ms / 1000.0)
                                : -1;
    if (!speaking && endpoint >= 0 && silence >= endpoint) {
      finish(out, true, false);
    } else if ((!speaking && age >= timing_.soft_cut) || age >= timing_.hard_cut) {
      finish(out, false, false);
    } else if (options_.interim_results &&
               (last_interim_at_ < 0 || audio_s_ - last_interim_at_ >= timing_.interim_interval)) {
      last_interim_at_ = audio_s_;
      const auto words = rec_->partial();
      note_words(words);
      std::vector<Outgoing> one;
      results(one, words, false, false, false);
      // An empty partial sends nothing and leaves last_interim_ as it was. The transcript is read
      // back from the built message, so the comparison uses exactly the text that would be sent.
      if (!words.empty()) {
        // Only a changed guess is worth a message.
        const auto j = nlohmann::json::parse(one[0].text);
        const std::string t = j["channel"]["alternatives"][0]["transcript"];
        if (t != last_interim_) {
          last_interim_ = t;
          out.push_back(std::move(one[0]));
        }
      }
    }
  }
  // Fires once per arming, when there is no speech and the audio has run utterance_end_ms past the
  // last word's end: with 1000 ms and a last word ending at 2.4 s, it is due once audio_s_ reaches
  // 3.4 s.
  if (options_.utterance_end_ms && utterance_end_due_ && !speaking &&
      audio_s_ - last_word_end_ >= *options_.utterance_end_ms / 1000.0) {
    // Words still open are finalised first, so UtteranceEnd never overtakes them.
    if (speech_in_segment_) finish(out, false, false);
    // finish may report words that end later and move last_word_end_ forward, so the gap is
    // checked again; if it is now too short, the message stays armed for a later step.
    if (audio_s_ - last_word_end_ >= *options_.utterance_end_ms / 1000.0) {
      utterance_end_due_ = false;
      out.push_back({false,
                     ojson{{"type", "UtteranceEnd"},
                           {"channel", {0, 1}},
                           {"last_word_end", round_ms(last_word_end_)}}
                         .dump(),
                     0});
    }
  }
}

// Decodes any partial step and finalises an open segment as speech_final. It then sends Metadata
// with the total decoded duration, followed by a normal 1000 close, and ended_ makes every later
// call a no-op.
void StreamSession::close_stream(std::vector<Outgoing>& out) {
  decode_pending();
  if (speech_in_segment_) finish(out, true, false);
  ojson meta = {
      {"type", "Metadata"},   {"transaction_key", "deprecated"}, {"request_id", request_id_},
      {"created", iso_now()}, {"duration", round_ms(audio_s_)},  {"channels", 1}};
  out.push_back({false, meta.dump(), 0});
  out.push_back({true, "", 1000});
  ended_ = true;
}

// Text that is not a JSON object with a string "type" is ignored; parsing without exceptions turns
// malformed JSON into that case. Finalize decodes pending samples and finalises the segment even
// when no speech was detected, marking the result from_finalize.
std::vector<Outgoing> StreamSession::on_text(std::string_view text) {
  std::vector<Outgoing> out;
  if (ended_) return out;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return out;
  const std::string type = j["type"];
  if (type == "CloseStream") {
    close_stream(out);
  } else if (type == "Finalize") {
    decode_pending();
    finish(out, false, true);
  }
  return out;  // KeepAlive only keeps the connection open
}

// Called when the client has been silent too long; it returns a single 1011 close the first time,
// and nothing once the stream has ended.
std::vector<Outgoing> StreamSession::on_idle() {
  if (ended_) return {};
  ended_ = true;
  return {{true, kIdleReason, 1011}};
}

}  // namespace norvane::stt
