// The listen protocol against a scripted recogniser: timing rules are checked in audio time, so
// nothing here depends on how fast the machine is.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session.h"

namespace norvane::stt {
namespace {

using nlohmann::json;

// Speech as the recogniser would hear it: words spread evenly over each spoken stretch.
struct Spoken {
  // Times in seconds of audio, not of the wall clock; the recogniser compares them with how much
  // audio it has been fed.
  double start, end;
  std::vector<std::string> words;
};

// Stands in for a recogniser without acoustics. Its clock moves only by the number of samples fed,
// and every answer follows from the script and that clock, so what it reports is fixed by audio
// time alone. The script must be in time order: voice_ended_at keeps the last finished stretch it
// meets, and heard stops at the first stretch not yet begun.
class ScriptedRecognizer : public Recognizer {
 public:
  explicit ScriptedRecognizer(std::vector<Spoken> script) : script_(std::move(script)) {}
  void feed(std::span<const int16_t> s) override {
    // Sample values are ignored; a 3200-byte frame of 1600 samples moves the clock by 0.1 s.
    t_ += static_cast<double>(s.size()) / kSampleRate;
  }
  // Speech lasts 0.3 s past each stretch's end, so the stretch {0.5, 2.0} counts as speech for 0.5
  // <= t < 2.3, and a gap shorter than 0.3 s never reads as silence.
  bool in_speech() const override {
    for (const auto& s : script_) {
      if (s.start <= t_ && t_ < s.end + 0.3) return true;
    }
    return false;
  }
  // Returns the end of the latest stretch already over, or 0 before any has ended; at t = 3.0,
  // with stretches ending at 2.0 and 9.0, it gives 2.0.
  double voice_ended_at() const override {
    double end = 0;
    for (const auto& s : script_) {
      if (s.end <= t_) end = s.end;
    }
    return end;
  }
  // Reading interims consumes nothing; the same words come back until the segment is finished.
  std::vector<RecognizedWord> partial() override { return heard(); }
  // Returns the words heard so far, then moves first_ past every stretch that has begun, so the
  // next segment holds only stretches that start later; words of a stretch still running at the
  // cut are not reported again.
  std::vector<RecognizedWord> finish_segment() override {
    auto w = heard();
    while (first_ < script_.size() && script_[first_].start <= t_) ++first_;
    return w;
  }

 private:
  std::vector<RecognizedWord> heard() const {
    std::vector<RecognizedWord> out;
    // Each begun stretch from first_ splits its span evenly among its words. A word is heard once
    // its start is reached, and its end is clipped to the clock. For {0.5, 2.0, how are you}, d =
    // 0.5: at t = 0.6 only "how" over 0.5..0.6 is heard; at t = 2.0 all three are, with "you" over
    // 1.5..2.0. Confidence is always 0.9.
    for (std::size_t i = first_; i < script_.size() && script_[i].start <= t_; ++i) {
      const auto& s = script_[i];
      const double d = (s.end - s.start) / static_cast<double>(s.words.size());
      for (std::size_t k = 0; k < s.words.size(); ++k) {
        const double ws = s.start + d * static_cast<double>(k);
        if (ws <= t_) out.push_back({s.words[k], ws, std::min(ws + d, t_), 0.9});
      }
    }
    return out;
  }
  std::vector<Spoken> script_;
  // Audio seconds fed so far.
  double t_ = 0;
  // Index of the first stretch in the current segment.
  std::size_t first_ = 0;
};

// A message with the audio time at which the service sent it.
struct Sent {
  // The audio time once the frame that produced the message was fed, so timing checks never depend
  // on the wall clock.
  double at;
  // Null for a close, which carries no JSON.
  json msg;
  bool close = false;
  uint16_t code = 0;
};

// The options the desktop client asks for; passing nullopt is what endpointing=false gives, so no
// silence-based end of speech is sent.
ListenOptions client_options(std::optional<uint32_t> endpointing = 900) {
  ListenOptions o;
  o.interim_results = true;
  o.punctuate = true;
  o.vad_events = true;
  o.endpointing_ms = endpointing;
  o.utterance_end_ms = 1100;
  return o;
}

void collect(std::vector<Sent>& into, double at, const std::vector<Outgoing>& out) {
  for (const auto& o : out) {
    // Close frames carry a reason string, not JSON, so only text messages are parsed.
    into.push_back({at, o.close ? json() : json::parse(o.text), o.close, o.code});
  }
}

// Feeds `seconds` of audio in 100 ms frames.
std::vector<Sent> run(StreamSession& s, double seconds, std::vector<Sent> sent = {}) {
  // Zero bytes are enough: the scripted recogniser hears the script, not the samples.
  const std::vector<uint8_t> frame(3200, 0);
  const double start = s.audio_seconds();
  // The 1e-9 slack stops accumulated 0.1 s steps from adding an extra frame when the sum lands
  // just below the target; the loop also stops as soon as the session has ended.
  while (s.audio_seconds() < start + seconds - 1e-9 && !s.ended()) {
    const double at = s.audio_seconds() + 0.1;
    collect(sent, at, s.on_audio(frame));
  }
  return sent;
}

// Close entries never match; is_final filters Results by their flag only when it is given.
std::vector<Sent> of_kind(const std::vector<Sent>& sent, const std::string& type,
                          std::optional<bool> is_final = std::nullopt) {
  std::vector<Sent> out;
  for (const auto& s : sent) {
    if (s.close || s.msg.value("type", "") != type) continue;
    if (is_final && s.msg.value("is_final", false) != *is_final) continue;
    out.push_back(s);
  }
  return out;
}

std::string transcript(const Sent& s) {
  return s.msg["channel"]["alternatives"][0]["transcript"];
}

// "req-1" is the request id the session puts into its Metadata message.
StreamSession session(std::vector<Spoken> script, ListenOptions o = client_options()) {
  return StreamSession(std::move(o), std::make_unique<ScriptedRecognizer>(std::move(script)),
                       "req-1");
}

TEST(StreamSession, InterimsThenSpeechFinalThenUtteranceEnd) {
  auto s = session({{0.5, 2.0, {"how", "are", "you"}}});
  // 5 s of audio is 50 frames of 100 ms, running well past the 1.1 s utterance-end window after
  // the last word.
  const auto sent = run(s, 5.0);

  const auto started = of_kind(sent, "SpeechStarted");
  ASSERT_EQ(started.size(), 1u);
  const auto interims = of_kind(sent, "Results", false);
  ASSERT_GE(interims.size(), 2u);
  EXPECT_EQ(transcript(interims.front()), "How");
  const auto finals = of_kind(sent, "Results", true);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(transcript(finals[0]), "How are you?");
  EXPECT_TRUE(finals[0].msg["speech_final"].get<bool>());
  EXPECT_EQ(finals[0].msg["channel"]["alternatives"][0]["words"].size(), 3u);
  // The end of speech waits for the asked silence, and not much longer.
  EXPECT_GE(finals[0].at, 2.0 + 0.9);
  EXPECT_LE(finals[0].at, 2.0 + 0.9 + 0.2);
  EXPECT_LT(interims.back().at, finals[0].at);

  const auto ends = of_kind(sent, "UtteranceEnd");
  ASSERT_EQ(ends.size(), 1u);
  // "you" is the third of three words over 0.5..2.0, so it ends exactly where the stretch ends.
  EXPECT_DOUBLE_EQ(ends[0].msg["last_word_end"].get<double>(), 2.0);
  EXPECT_GE(ends[0].at, 2.0 + 1.1);
  EXPECT_GT(ends[0].at, finals[0].at);
}

TEST(StreamSession, LongSpeechIsCutAtAPauseWithoutSpeechFinal) {
  // The 0.5 s pause between 6.5 and 7.0 is shorter than the 0.9 s endpointing, so it can end a
  // segment only as a cut, not as the end of speech; after 9.0 the silence lasts long enough for
  // speech_final.
  auto s = session({{0.2, 6.5, {"one", "two", "three", "four"}}, {7.0, 9.0, {"five", "six"}}});
  const auto finals = of_kind(run(s, 12.0), "Results", true);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(transcript(finals[0]), "One two three four.");
  EXPECT_FALSE(finals[0].msg["speech_final"].get<bool>());
  EXPECT_LT(finals[0].at, 7.0);  // cut in the pause, not at the end of speech
  EXPECT_EQ(transcript(finals[1]), "Five six.");
  EXPECT_TRUE(finals[1].msg["speech_final"].get<bool>());
  // The next segment starts where the cut one ended.
  EXPECT_NEAR(finals[1].msg["start"].get<double>(),
              finals[0].msg["start"].get<double>() + finals[0].msg["duration"].get<double>(),
              0.001);
}

TEST(StreamSession, SpeechWithoutPauseIsCutAtTheLongestSegment) {
  // Speech runs for 30 s but only 20 s are fed, so no pause ever comes.
  auto s = session({{0.0, 30.0, {"a", "b", "c", "d", "e", "f"}}});
  const auto finals = of_kind(run(s, 20.0), "Results", true);
  ASSERT_GE(finals.size(), 1u);
  EXPECT_FALSE(finals[0].msg["speech_final"].get<bool>());
  // The cut falls at SessionTiming's hard_cut in audio time; 0.15 s covers one 100 ms frame plus
  // rounding.
  EXPECT_NEAR(finals[0].at, SessionTiming{}.hard_cut, 0.15);
}

TEST(StreamSession, EndpointingFalseLeavesTheEndToUtteranceEnd) {
  // Without endpointing, the final is held back until the 1.1 s utterance-end window passes.
  auto s = session({{0.5, 2.0, {"yes"}}}, client_options(std::nullopt));
  const auto sent = run(s, 5.0);
  const auto finals = of_kind(sent, "Results", true);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_FALSE(finals[0].msg["speech_final"].get<bool>());
  EXPECT_EQ(transcript(finals[0]), "Yes.");
  // The final comes right before the UtteranceEnd it must not be overtaken by.
  const auto ends = of_kind(sent, "UtteranceEnd");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_DOUBLE_EQ(finals[0].at, ends[0].at);
}

TEST(StreamSession, EndOfStreamFlushesThenMetadataThenNormalClose) {
  struct Case {
    const char* name;
    bool empty_frame;
  };
  // Both ways a client may end the stream must give the same tail.
  for (const Case c : {Case{"CloseStream", false}, Case{"empty binary frame", true}}) {
    SCOPED_TRACE(c.name);
    auto s = session({{0.5, 5.0, {"tell", "me", "more"}}});
    auto sent = run(s, 2.0);
    // At 2.0 s the stretch 0.5..5.0 is still being spoken, so the final holds the words heard so
    // far.
    const auto out = c.empty_frame ? s.on_audio({}) : s.on_text(R"({"type":"CloseStream"})");
    std::vector<Sent> tail;
    collect(tail, 2.0, out);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_TRUE(tail[0].msg["is_final"].get<bool>());
    EXPECT_FALSE(transcript(tail[0]).empty());
    EXPECT_EQ(tail[1].msg["type"], "Metadata");
    EXPECT_EQ(tail[1].msg["request_id"], "req-1");
    // Metadata's duration is the audio fed, 2.0 s, not wall time.
    EXPECT_DOUBLE_EQ(tail[1].msg["duration"].get<double>(), 2.0);
    EXPECT_TRUE(tail[2].close);
    EXPECT_EQ(tail[2].code, 1000);
    EXPECT_TRUE(s.ended());
    // Audio after the close is dropped without any message.
    EXPECT_TRUE(s.on_audio(std::vector<uint8_t>(320, 0)).empty());
  }
}

TEST(StreamSession, ControlMessages) {
  auto s = session({{0.5, 5.0, {"so", "then"}}});
  run(s, 1.5);
  // KeepAlive, malformed text and unknown types are all answered with nothing and leave the stream
  // open.
  EXPECT_TRUE(s.on_text(R"({"type":"KeepAlive"})").empty());
  EXPECT_TRUE(s.on_text("not json").empty());
  EXPECT_TRUE(s.on_text(R"({"type":"Something"})").empty());
  std::vector<Sent> out;
  // Finalize flushes the segment as a final marked from_finalize, but unlike CloseStream it keeps
  // the stream open.
  collect(out, 1.5, s.on_text(R"({"type":"Finalize"})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].msg["is_final"].get<bool>());
  EXPECT_TRUE(out[0].msg["from_finalize"].get<bool>());
  EXPECT_FALSE(s.ended());

  // on_idle stands for the idle window running out; it closes with 1011 and a reason naming
  // net0001.
  const auto idle = s.on_idle();
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_TRUE(idle[0].close);
  EXPECT_EQ(idle[0].code, 1011);
  EXPECT_NE(idle[0].text.find("net0001"), std::string::npos);
  // A close frame's payload is at most 125 bytes, two of which hold the code.
  EXPECT_LE(idle[0].text.size(), 123u);  // fits a close frame
  EXPECT_TRUE(s.ended());
}

TEST(StreamSession, MessagesDoNotDependOnHowTheAudioIsCutIntoFrames) {
  const std::vector<Spoken> script = {{0.5, 2.0, {"how", "are", "you"}},
                                      {2.5, 9.2, {"one", "two", "three", "four"}},
                                      {9.5, 10.3, {"five"}}};
  // 12 s of 16-bit samples at 32000 bytes a second.
  const std::vector<uint8_t> audio(32000 * 12, 0);
  auto messages = [&](std::size_t frame) {
    auto s = session(script);
    std::vector<std::string> out;
    auto keep = [&](const std::vector<Outgoing>& sent) {
      for (const auto& o : sent) {
        if (o.close) continue;
        auto j = json::parse(o.text);
        // created is the only field allowed to differ between runs.
        j.erase("created");
        out.push_back(j.dump());
      }
    };
    for (std::size_t i = 0; i < audio.size(); i += frame) {
      // The last frame is shorter when the frame size does not divide the audio.
      keep(s.on_audio(std::span(audio).subspan(i, std::min(frame, audio.size() - i))));
    }
    keep(s.on_text(R"({"type":"CloseStream"})"));
    return out;
  };
  const auto by_100ms = messages(3200);
  EXPECT_GE(by_100ms.size(), 10u);
  // Sizes of 3 and 4001 bytes split samples across frames, and 32000 * 12 sends all the audio in
  // one frame.
  for (std::size_t frame : {640, 32000, 32000 * 12, 3, 4001}) {
    SCOPED_TRACE(std::to_string(frame) + " bytes a frame");
    const auto got = messages(frame);
    ASSERT_EQ(got.size(), by_100ms.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], by_100ms[i]) << "message " << i;
  }
}

TEST(StreamSession, SamplesSplitAcrossFramesAreKept) {
  auto s = session({});
  const std::vector<uint8_t> three(3, 0), one(1, 0);
  // Three bytes give one sample plus a byte held over; the fourth byte completes a second sample,
  // so the clock reads two samples.
  s.on_audio(three);
  s.on_audio(one);
  EXPECT_DOUBLE_EQ(s.audio_seconds(), 2.0 / kSampleRate);
}

TEST(ListenTarget, AcceptsTheClientsQuery) {
  // Every option the desktop client sends must parse; the model name is kept as given.
  const auto r = parse_listen_target(
      "/v1/listen?model=nova-2-meeting&encoding=linear16&sample_rate=16000&channels=1&interim_"
      "results=true&punctuate=true&smart_format=true&filler_words=false&language=en&endpointing="
      "900&utterance_end_ms=1100&vad_events=true&tag=interviewer&tag=billing");
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->side, "interviewer") << "other tags are the client's own labels";
  EXPECT_TRUE(r.options->boosts.empty());
  EXPECT_TRUE(r.options->interim_results);
  EXPECT_TRUE(r.options->punctuate);
  EXPECT_TRUE(r.options->vad_events);
  EXPECT_EQ(r.options->endpointing_ms, 900u);
  EXPECT_EQ(r.options->utterance_end_ms, 1100u);
  EXPECT_EQ(r.options->model, "nova-2-meeting");
}

TEST(ListenTarget, RefusesWhatTheEngineCannotDo) {
  // base is a query the engine accepts; each case below changes one thing in it.
  const std::string base = "/v1/listen?encoding=linear16&sample_rate=16000";
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/v2/listen?encoding=linear16&sample_rate=16000", 404},
      {"/v1/listen?encoding=opus&sample_rate=16000", 400},
      {"/v1/listen?sample_rate=16000", 400},
      {"/v1/listen?encoding=linear16&sample_rate=44100", 400},
      {base + "&channels=2", 400},
      {base + "&multichannel=true", 400},
      {base + "&language=de", 400},
      {base + "&interim_results=yes", 400},
      {base + "&endpointing=soon", 400},
      {base + "&endpointing=-1", 400},
      {base + "&utterance_end_ms=1000", 400},  // needs interim results
      {base + "&interim_results=true&utterance_end_ms=99999999999", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = parse_listen_target(c.target);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.refusal.status, c.status);
    EXPECT_FALSE(r.refusal.err_msg.empty());
  }
  std::string many = base;
  // kMaxBoostTerms terms, alternating keywords and keyterm, so both kinds count toward one limit.
  for (std::size_t i = 0; i < kMaxBoostTerms; ++i) many += (i % 2 ? "&keyterm=k" : "&keywords=w");
  EXPECT_TRUE(parse_listen_target(many).options) << "the most terms a stream may boost";
  const std::string long_term(kMaxBoostLength + 1, 'a');
  // Refused: one term over the limit, terms over kMaxBoostLength, an empty term, a percent-encoded
  // term of punctuation, boosts of 11 and -10.5, a non-numeric boost, an empty boost, a boost
  // without a term, nan and inf.
  for (const auto& over :
       {many + "&keyterm=one+more", base + "&keyterm=" + long_term, base + "&keywords=" + long_term,
        base + "&keyterm=", base + "&keyterm=%21%3F", base + "&keywords=okonkwo:11",
        base + "&keywords=okonkwo:-10.5", base + "&keywords=okonkwo:lots",
        base + "&keywords=okonkwo:", base + "&keywords=:2", base + "&keywords=okonkwo:nan",
        base + "&keywords=okonkwo:inf"}) {
    SCOPED_TRACE(over);
    const auto r = parse_listen_target(over);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.refusal.status, 400);
  }
  // endpointing=false is accepted and leaves endpointing_ms empty; en-US and a single channel are
  // accepted too.
  const auto off = parse_listen_target(base + "&endpointing=false&language=en-US&channels=1");
  ASSERT_TRUE(off.options);
  EXPECT_FALSE(off.options->endpointing_ms);
}

TEST(ListenTarget, BoostedTermsAreThisStreamsPhrases) {
  const auto r = parse_listen_target(
      "/v1/listen?encoding=linear16&sample_rate=16000&keyterm=Priya%20Okonkwo&keywords=zorvex:4"
      "&keywords=kafka&keywords=um:-3&keyterm=site+reliability");
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->side, "");
  // Keyterms come first with kKeytermWeight, in query order, then keywords with their own weight.
  // A keyword without a weight gets 1, and um:-3 is dropped. %20 and + both decode to a space, and
  // with no tag the side is empty.
  const std::vector<BiasPhrase> want = {{"Priya Okonkwo", kKeytermWeight},
                                        {"site reliability", kKeytermWeight},
                                        {"zorvex", 4},
                                        {"kafka", 1}};
  EXPECT_EQ(r.options->boosts, want) << "a negative boost adds nothing";
}

TEST(Punctuation, FinishedUtterances) {
  const struct {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"go", "forward", "ten", "meters"}, "Go forward ten meters."},
      {{"how", "are", "you"}, "How are you?"},
      {{"do", "you", "know", "what", "i", "mean"}, "Do you know what I mean?"},
      {{"i'm", "fine"}, "I'm fine."},
      {{"whatever"}, "Whatever."},
      {{}, ""},
  };
  // The first letter is capitalised and "i" becomes "I"; a question mark ends words that read as a
  // question, a full stop ends the rest, and no words give an empty string.
  for (const auto& c : cases) EXPECT_EQ(punctuate_final(c.words), c.text);
}

TEST(Authorization, OnlyTheServiceKey) {
  EXPECT_TRUE(authorization_matches("Token abc123", "abc123"));
  // The scheme matches in any case, the key only exactly.
  EXPECT_TRUE(authorization_matches("token abc123", "abc123"));
  for (const char* h : {"Token abc12", "Token abc1234", "Bearer abc123", "abc123", "", "Token "}) {
    EXPECT_FALSE(authorization_matches(h, "abc123")) << h;
  }
  // An empty service key never matches, even against an empty presented key.
  EXPECT_FALSE(authorization_matches("Token ", ""));
  // presented_key gives what follows "Token ", inner spaces included, and an empty string for any
  // other scheme, no scheme, or no space after the scheme.
  const std::pair<const char*, const char*> keys[] = {
      {"Token abc", "abc"}, {"TOKEN a b", "a b"}, {"Token ", ""}, {"Bearer abc", ""}, {"", ""},
      {"Tokenabc", ""}};
  for (const auto& [header, key] : keys) EXPECT_EQ(presented_key(header), key) << header;
}

}  // namespace
}  // namespace norvane::stt
