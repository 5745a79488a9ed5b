// The evaluation harness on two of Debian's test recordings with the real engine: lists, preps,
// both contenders, the table and the dev-only rule for tuning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "eval_harness.h"
#include "pocketsphinx_engine.h"

namespace norvane::stt::bench {
namespace {

namespace fs = std::filesystem;

// A recognizer that never reports speech or words, so every reference word counts as deleted.
class Deaf : public Recognizer {
 public:
  void feed(std::span<const int16_t>) override {}
  bool in_speech() const override { return false; }
  double voice_ended_at() const override { return 0; }
  std::vector<RecognizedWord> partial() override { return {}; }
  std::vector<RecognizedWord> finish_segment() override { return {}; }
};

class EvalHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes from sharing a directory. The prep's question
    // matches the copied recording's words apart from "10" and the punctuation.
    dir_ = fs::temp_directory_path() / ("stt-eval-test-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "dev");
    fs::copy_file("/usr/share/pocketsphinx/test/data/goforward.raw", dir_ / "dev" / "a.raw");
    std::ofstream(dir_ / "preps.json") << R"({"preps": [{"candidate_name": "Maya Chen",
        "company_name": "Northwind Labs", "probe_plan": [{"text": "Moving", "questions":
        [{"question": "Go forward 10 meters."}]}]}]})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_list(const std::string& name, const std::string& header,
                         const std::string& body) {
    // The header line must carry "set=..."; the body holds the tab-separated clips.
    std::ofstream(dir_ / name) << header << "\n" << body;
    return (dir_ / name).string();
  }

  fs::path dir_;
};

TEST(EvalCalls, ClipsOfOneSpeakerVoiceAndKindBecomeOneStreamInListOrder) {
  const auto clip = [](std::string path, std::string category, std::string voice, std::string side,
                       uint8_t byte) {
    // In this list, what separates clips into streams is voice, side and category; the bytes are
    // two copies of the given byte so the joined audio can be checked.
    return Clip{path, category, "tts", voice, "clean", "Maya Chen", side, path, {byte, byte}};
  };
  const EvalList list{
      "dev",
      {clip("q1", "prep", "slt", "interviewer", 1), clip("a1", "free", "slt", "candidate", 2),
       clip("q2", "prep", "slt", "interviewer", 3), clip("q3", "prep", "rms", "interviewer", 4),
       clip("r1", "free", "slt", "interviewer", 5)}};
  const auto calls = as_calls(list);
  ASSERT_EQ(calls.set, "dev");
  std::vector<std::string> refs;
  for (const auto& c : calls.clips) refs.push_back(c.reference);
  // q2 joins q1's stream even though a1 lies between them, with references joined by a space and
  // audio appended in list order; q3 (other voice) and r1 (other side) each start a stream of
  // their own.
  EXPECT_EQ(refs, (std::vector<std::string>{"q1 q2", "a1", "q3", "r1"}));
  EXPECT_EQ(calls.clips[0].pcm, (std::vector<uint8_t>{1, 1, 3, 3}));
}

TEST_F(EvalHarness, ScoresBothContendersOnTheSameClips) {
  // The second comment line, naming the columns, is skipped; both clips reuse the same recording.
  const auto list = read_eval_list(
      write_list("dev.tsv", "# norvane speech evaluation list; set=dev",
                 "# path\tcategory\tsource\tvoice\tnoise\tprep\tside\treference\n"
                 "dev/a.raw\tprep\ttts\tslt\tclean\tMaya Chen\tinterviewer\tGo forward 10 meters.\n"
                 "dev/a.raw\tfree\thuman\tgoforward\tpink15\tMaya Chen\tcandidate\t"
                 "go backward ten meters please\n"));
  ASSERT_EQ(list.set, "dev");
  ASSERT_EQ(list.clips.size(), 2u);
  const auto preps = read_preps((dir_ / "preps.json").string());

  auto engine = make_pocketsphinx_engine();
  // The two contenders differ only in the flag that turns keyterms on.
  const std::vector<Contender> contenders = {
      {"plain",
       [&](const server::Prep& p, const std::string& side) {
         return StreamSetup{listen_options(p, side, false), engine->open()};
       }},
      {"keyterms", [&](const server::Prep& p, const std::string& side) {
         return StreamSetup{listen_options(p, side, true), engine->open()};
       }}};
  const auto& maya = preps.at("Maya Chen");
  // The interviewer's target asks for endpointing=900 and URL-encodes the keyterms (space as %20);
  // the candidate's asks for 1600 and, without the flag, no keyterms.
  const auto asked = listen_target(maya, "interviewer", true);
  EXPECT_NE(asked.find("&endpointing=900&"), std::string::npos) << asked;
  EXPECT_NE(asked.find("&tag=interviewer&keyterm=Maya%20Chen&keyterm=Northwind%20Labs"),
            std::string::npos)
      << asked;
  EXPECT_EQ(listen_target(maya, "candidate", false).find("keyterm"), std::string::npos);
  EXPECT_NE(listen_target(maya, "candidate", false).find("&endpointing=1600&"), std::string::npos);
  const auto results = evaluate(list, preps, contenders, 2);
  for (const auto& r : results) {
    // The engine hears "go forward ten meters": none wrong where that was said; "backward"
    // substituted and "please" deleted in the other.
    const auto prep = errors_of(list, r, {.category = "prep"});
    const auto free = errors_of(list, r, {.category = "free"});
    EXPECT_EQ(prep.errors(), 0u) << r[0].outcome.text;
    EXPECT_EQ(free.substitutions, 1u) << r[1].outcome.text;
    EXPECT_EQ(free.deletions, 1u);
    EXPECT_DOUBLE_EQ(free.rate(), 0.4);
    EXPECT_GT(r[0].outcome.cpu_s, 0);
    EXPECT_GE(r[0].outcome.first_interim_delay, 0);
  }
  const auto table = report(list, contenders, results, false);
  EXPECT_NE(table.find("dev set: 2 clips"), std::string::npos) << table;
  // Columns are word count, then each contender's WER: 4 prep words at 0 %, 5 noisy human words at
  // 40 %.
  EXPECT_NE(table.find("prep questions                                    4      0.0 %      0.0 %"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("  human, noisy                                    5     40.0 %     40.0 %"),
            std::string::npos)
      << table;
  // Free speech at 40 % misses its 20 % target.
  EXPECT_NE(table.find("prep questions WER <= 12 %: met"), std::string::npos) << table;
  EXPECT_NE(table.find("free speech WER <= 20 %: NOT met"), std::string::npos) << table;
  EXPECT_NE(table.find("no worse than plain on any kind of speech: met"), std::string::npos)
      << table;

  // A contender that hears nothing is behind on every kind of speech, each named with its kind.
  const std::vector<Contender> with_deaf = {
      contenders[0], {"deaf", [](const server::Prep&, const std::string&) {
                        return StreamSetup{ListenOptions{}, std::make_unique<Deaf>()};
                      }}};
  // The deaf contender is listed as worse on every category, on each category's source/noise pair
  // and overall; voices are reported separately and not judged.
  const auto deaf_table = report(list, with_deaf, evaluate(list, preps, with_deaf, 1), false);
  EXPECT_NE(deaf_table.find("no worse than plain on any kind of speech: NOT met (worse: prep "
                            "questions, prep questions: tts, clean, free speech, free speech: "
                            "human, noisy, all)\n  voices worse than plain (not judged, few words "
                            "each): slt, goforward\n"),
            std::string::npos)
      << deaf_table;

  // A clip whose prep is not in preps.json makes evaluate throw.
  Clip orphan = list.clips[0];
  orphan.prep = "Nobody";
  EXPECT_THROW(evaluate({"dev", {orphan}}, preps, contenders, 1), std::runtime_error);
}

TEST_F(EvalHarness, TuningTakesDevListsOnly) {
  const std::string body = "dev/a.raw\tprep\ttts\tslt\tclean\tMaya Chen\tinterviewer\tgo\n";
  const auto dev = read_eval_list(write_list("dev.tsv", "# list; set=dev", body));
  const auto eval = read_eval_list(write_list("eval.tsv", "# list; set=eval", body));
  // Tuning is allowed only when every list given is a dev list.
  EXPECT_TRUE(tuning_allowed({dev}));
  EXPECT_FALSE(tuning_allowed({eval}));
  EXPECT_FALSE(tuning_allowed({dev, eval}));
  // Reading a list throws when the header has no "set=", when a line has too few columns and when
  // the audio file is missing.
  EXPECT_THROW(read_eval_list(write_list("bare.tsv", "dev/a.raw\tprep", body)), std::runtime_error);
  EXPECT_THROW(read_eval_list(write_list("short.tsv", "# set=dev", "dev/a.raw\tprep\n")),
               std::runtime_error);
  EXPECT_THROW(read_eval_list(
                   write_list("gone.tsv", "# set=dev",
                              "dev/none.raw\tprep\ttts\tslt\tclean\tMaya Chen\tinterviewer\tgo\n")),
               std::runtime_error);
}

}  // namespace
}  // namespace norvane::stt::bench
