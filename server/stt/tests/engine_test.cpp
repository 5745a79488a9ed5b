// The PocketSphinx engine and the protocol session on Debian's test recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "flite_clip.h"
#include "pocketsphinx_engine.h"
#include "session.h"

// Each biased stream loses 24 bytes inside libsphinxbase's language model code (LeakSanitizer
// shows no caller of ours, and the count does not grow with the phrases); not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsphinxbase.so";
}

namespace norvane::stt {
namespace {

std::vector<int16_t> read_raw(const std::string& path) {
  std::vector<int16_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int16_t buf[4096];
    for (size_t n; (n = std::fread(buf, 2, 4096, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

TEST(PocketSphinx, GoForwardTenMeters) {
  ASSERT_FALSE(read_raw(kGoForward).empty());
  auto engine = make_pocketsphinx_engine();
  // Twice: the second stream runs on the decoder the first one gave back, and starts with 2 s
  // of silence, which the decoder does not hold on to but counts in the words' times.
  for (int round = 0; round < 2; ++round) {
    auto pcm = read_raw(kGoForward);
    if (round) pcm.insert(pcm.begin(), 2 * kSampleRate, 0);
    auto rec = engine->open();
    bool heard_speech = false;
    for (size_t i = 0; i < pcm.size(); i += 1600) {
      rec->feed(std::span(pcm).subspan(i, std::min<size_t>(1600, pcm.size() - i)));
      heard_speech = heard_speech || rec->in_speech();
    }
    EXPECT_TRUE(heard_speech);
    std::string text;
    double last_end = 0;
    double first_start = -1;
    for (const auto& w : rec->finish_segment()) {
      if (first_start < 0) first_start = w.start_s;
      text += (text.empty() ? "" : " ") + w.text;
      EXPECT_GE(w.start_s, last_end - 0.011) << round;
      EXPECT_GT(w.end_s, w.start_s);
      last_end = w.end_s;
    }
    EXPECT_EQ(text, "go forward ten meters");
    EXPECT_GE(first_start, round ? 2.0 : 0.0);
    EXPECT_LE(last_end, static_cast<double>(pcm.size()) / kSampleRate);
  }
}

std::string text_of(const std::vector<RecognizedWord>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
  return text;
}

// The words of a whole recording as one segment.
std::string decode(Recognizer& rec, const std::vector<int16_t>& pcm) {
  rec.feed(pcm);
  return text_of(rec.finish_segment());
}

TEST(PocketSphinx, PooledDecodersAreBoundedAndCarryNoWordsBetweenStreams) {
  const auto go = read_raw(kGoForward);
  const auto other = read_raw("/usr/share/pocketsphinx/test/data/something.raw");
  ASSERT_FALSE(other.empty());
  const std::string other_alone = decode(*make_pocketsphinx_engine()->open(), other);
  ASSERT_FALSE(other_alone.empty());

  auto engine = make_pocketsphinx_engine({}, {.max_in_use = 2, .keep_idle = 1});
  auto a = engine->open();
  auto b = engine->open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(engine->open(), nullptr) << "a third decoder is over the limit";
  // Stream A ends in the middle of its utterance, its words never asked for.
  a->feed(go);
  EXPECT_NE(text_of(a->partial()), "");
  a.reset();
  b.reset();
  EXPECT_EQ(engine->counts().in_use, 0);
  EXPECT_EQ(engine->counts().idle, 1) << "decoders above the kept one are freed";

  // Stream B gets A's decoder: silence says nothing, and its own words are what a fresh
  // decoder hears.
  auto reused = engine->open();
  EXPECT_EQ(engine->counts().idle, 0);
  reused->feed(std::vector<int16_t>(kSampleRate / 2, 0));
  EXPECT_EQ(text_of(reused->partial()), "");
  EXPECT_EQ(text_of(reused->finish_segment()), "");
  EXPECT_EQ(decode(*reused, other), other_alone);
  for (const char* w : {"forward", "meters"}) {
    EXPECT_EQ(other_alone.find(w), std::string::npos) << "the recordings share no words";
  }
}

bool has_word(const std::string& text, const std::string& word) {
  return (" " + text + " ").find(" " + word + " ") != std::string::npos;
}

TEST(PocketSphinx, AStreamsPhrasesTeachItANameThatNoLaterStreamKnows) {
  // A made-up name, missing from the dictionary, in a question from the interviewer's prep.
  const std::string question = "what did you and zorvanda build for the payments team";
  const auto clip = test_audio::flite_clip(question);
  ASSERT_FALSE(clip.empty());
  const std::vector<BiasPhrase> prep = {
      {question, 1}, {"tell me about a project you are proud of", 1}, {"zorvanda", 2}};
  auto engine = make_pocketsphinx_engine({}, {.max_in_use = 2, .keep_idle = 1});
  const std::string plain = decode(*engine->open(), clip);
  EXPECT_FALSE(has_word(plain, "zorvanda")) << plain;
  EXPECT_EQ(engine->counts().idle, 1);

  {
    auto biased = engine->open(prep);
    EXPECT_EQ(decode(*biased, clip), question);
  }
  EXPECT_EQ(engine->counts().idle, 0) << "the biased decoder is freed, not pooled";
  // The next stream on the engine neither knows the name nor leans towards the phrases.
  EXPECT_EQ(decode(*engine->open(), clip), plain);
}

TEST(PocketSphinx, SessionPrintsTheFinishedUtterance) {
  auto pcm = read_raw(kGoForward);
  pcm.resize(pcm.size() + kSampleRate * 2);
  ListenOptions o;
  o.interim_results = true;
  o.punctuate = true;
  o.endpointing_ms = 900;
  StreamSession s(o, make_pocketsphinx_engine()->open(), "r");
  std::vector<std::string> finals;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  for (size_t i = 0; i < pcm.size() * 2; i += 3200) {
    for (const auto& out :
         s.on_audio(std::span(bytes + i, std::min<size_t>(3200, pcm.size() * 2 - i)))) {
      const auto j = nlohmann::json::parse(out.text);
      if (j.value("is_final", false))
        finals.push_back(j["channel"]["alternatives"][0]["transcript"]);
    }
  }
  EXPECT_EQ(finals, std::vector<std::string>{"Go forward ten meters."});
}

// A recording with white noise of the given RMS added; the same seed gives the same noise.
std::vector<int16_t> with_noise(std::vector<int16_t> pcm, double rms, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, rms);
  for (auto& s : pcm) s = static_cast<int16_t>(std::clamp(s + noise(gen), -32768.0, 32767.0));
  return pcm;
}

TEST(PocketSphinx, ANoisyStreamHearsTheSameWordsWhateverTheDecoderHeardBefore) {
  const auto noisy = with_noise(read_raw(kGoForward), 300, 1);
  const auto louder =
      with_noise(read_raw("/usr/share/pocketsphinx/test/data/something.raw"), 1500, 2);
  auto engine = make_pocketsphinx_engine({}, {.max_in_use = 1, .keep_idle = 1});
  const std::string alone = decode(*engine->open(), noisy);
  ASSERT_FALSE(alone.empty());
  decode(*engine->open(), louder);
  EXPECT_EQ(decode(*engine->open(), noisy), alone) << "the decoder kept the earlier noise level";
}

// Microphones deliver speech anywhere between a whisper of the scale and near full scale; the
// stream's own cepstral mean takes over from the starting one within its first words.
TEST(PocketSphinx, QuietAndLoudRecordingsAreHeardAlike) {
  auto engine = make_pocketsphinx_engine();
  for (const double db : {0.0, -12.0, -24.0}) {
    auto pcm = read_raw(kGoForward);
    ASSERT_FALSE(pcm.empty());
    const double g = std::pow(10.0, db / 20);
    for (auto& s : pcm) s = static_cast<int16_t>(std::lround(s * g));
    EXPECT_EQ(decode(*engine->open(), pcm), "go forward ten meters") << db << " dB";
  }
}

TEST(PocketSphinx, AStartingMeanOfTheWrongSizeIsRefused) {
  for (const std::string bad : {"1,2,3", "1,2,3,4,5,6,7,8,9,10,11,12,13,14", "a,b"}) {
    auto engine = make_pocketsphinx_engine({}, {}, 0, {.cmninit = bad});
    EXPECT_THROW(engine->open(), std::exception) << bad;
  }
}

}  // namespace
}  // namespace norvane::stt
