/*
 * Checks parse_service_message against an oracle that reads the same members from a full
 * nlohmann::json document. expect_agrees runs both on one text and compares presence and every
 * field. The tests feed it hand-picked cases, every prefix of a realistic message and seeded
 * random byte edits of that message, plus one deep-nesting case that must simply be refused.
 */
#include "speech/service_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

namespace norvane {
namespace {

// The shape read through a full JSON document: slower, and plainly right, so the single-pass
// reader must agree with it on every input.
std::optional<ServiceMessage> oracle(std::string_view text) {
  // No callback and no exceptions: invalid JSON yields a discarded value, which is not an object,
  // so it maps to nullopt.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ServiceMessage m;
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return std::nullopt;
  m.type = type->get<std::string>();
  for (const auto& [key, out] :
       {std::pair{"is_final", &m.is_final}, std::pair{"speech_final", &m.speech_final}}) {
    const auto it = j.find(key);
    // Absent or null flags keep their false default, as the reader's flag lambda does.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *out = it->get<bool>();
  }
  for (const auto& [key, out] :
       {std::pair{"start", &m.start}, std::pair{"duration", &m.duration}}) {
    const auto it = j.find(key);
    // A start or duration of any other type stays empty and does not refuse the message.
    if (it != j.end() && it->is_number()) *out = it->get<double>();
  }
  const auto channel = j.find("channel");
  // Only an object channel is checked further; an array or null channel is ignored.
  if (channel != j.end() && channel->is_object()) {
    const auto alts = channel->find("alternatives");
    if (alts == channel->end() || !alts->is_array()) return std::nullopt;
    for (const auto& alt : *alts) {
      if (!alt.is_object() || !alt.contains("transcript") || !alt["transcript"].is_string())
        return std::nullopt;
    }
    // Empty alternatives leave the transcript empty; otherwise only the first item's transcript is
    // used.
    if (!alts->empty()) m.transcript = (*alts)[0]["transcript"].get<std::string>();
  }
  return m;
}

void expect_agrees(const std::string& text) {
  const auto got = parse_service_message(text);
  const auto want = oracle(text);
  // ASSERT returns on a mismatch, so got and want are never dereferenced when one of them is
  // empty.
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (!got) return;
  EXPECT_EQ(got->type, want->type) << text;
  EXPECT_EQ(got->transcript, want->transcript) << text;
  EXPECT_EQ(got->is_final, want->is_final) << text;
  EXPECT_EQ(got->speech_final, want->speech_final) << text;
  EXPECT_EQ(got->start, want->start) << text;
  EXPECT_EQ(got->duration, want->duration) << text;
}

// Carries members that are never read (channel_index, words, metadata) and a second alternative,
// so both the skipping and the first-only choice are exercised.
const std::string kResults =
    R"({"type":"Results","channel_index":[0,1],"duration":3.26,"start":0.0,"is_final":true,)"
    R"("speech_final":false,"channel":{"alternatives":[{"transcript":"yeah so my card","confidence":0.96,)"
    R"("words":[{"word":"yeah","start":0.32,"end":0.56,"confidence":0.99}]},{"transcript":"second"}]},)"
    R"("metadata":{"request_id":"52cc","model_info":{"name":"2-general-nova","arch":"nova-2"}},"from_finalize":false})";

TEST(ServiceMessage, AgreesWithAFullJsonParseOnCraftedInputs) {
  // Each case probes one rule: whitespace around the object, trailing text, wrong member types,
  // duplicate keys, escapes and surrogates, raw UTF-8 and control bytes, and the JSON number
  // grammar.
  const std::string cases[] = {
      kResults,
      " \n\t" + kResults + " \r\n",
      kResults + "x",
      kResults + "{}",
      R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":5.28})",
      R"({"type":"SpeechStarted","channel":[0,1],"timestamp":0.3})",
      R"({"type":"Metadata","duration":7.0,"channels":1,"created":"2024-08-29T22:37:55.202Z"})",
      R"({"type":"Results","channel":null,"is_final":null,"speech_final":null})",
      R"({"type":"Results","channel":{"alternatives":[]}})",
      R"({"type":"Results","channel":{}})",
      R"({"type":"Results","channel":{"alternatives":{}}})",
      R"({"type":"Results","channel":{"alternatives":[7]}})",
      R"({"type":"Results","channel":{"alternatives":[{"transcript":null}]}})",
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"a"},{"x":1}]}})",
      R"({"type":"Results","channel":"c"})",
      R"({"type":"Results","is_final":"true"})",
      R"({"type":"Results","is_final":1})",
      R"({"type":7})",
      R"({"type":null})",
      R"({"is_final":true})",
      R"({})",
      R"([])",
      R"("Results")",
      R"(null)",
      "",
      "   ",
      R"({"type":"Results",})",
      R"({"type":"Results"})",
      R"({"type" "Results"})",
      R"({'type':'Results'})",
      R"({"type":"Res\"ults\\ \/ \b\f\n\r\t"})",
      R"({"type":"R","channel":{"alternatives":[{"transcript":"caf\u00e9 \ud83d\ude42 \u2026"}]}})",
      R"({"type":"R","channel":{"alternatives":[{"transcript":"lone \ud83d"}]}})",
      R"({"type":"R","channel":{"alternatives":[{"transcript":"lone \ude42"}]}})",
      R"({"type":"R","channel":{"alternatives":[{"transcript":"bad \u12G4"}]}})",
      R"({"type":"R","channel":{"alternatives":[{"transcript":"bad \x"}]}})",
      "{\"type\":\"R\",\"channel\":{\"alternatives\":[{\"transcript\":\"raw \xc3\xa9 "
      "\xf0\x9f\x99\x82\"}]}}",
      "{\"type\":\"R\\u0000\"}",
      "{\"type\":\"tab\there\"}",
      "{\"type\":\"bad \xff\"}",
      "{\"type\":\"bad \xc0\xaf\"}",
      "{\"type\":\"bad \xed\xa0\x80\"}",
      R"({"type":"R","n":[-0,0.5,1e5,1E+5,-2.5e-3,12]})",
      R"({"type":"R","n":01})",
      R"({"type":"R","n":1.})",
      R"({"type":"R","n":.5})",
      R"({"type":"R","n":-})",
      R"({"type":"R","n":1e})",
      R"({"type":"R","n":+1})",
      R"({"type":"R","n":NaN})",
      R"({"type":"R","n":tru})",
      R"({"type":"R","n":[1,]})",
      R"({"type":"R","n":[,1]})",
      R"({"type":"R","n":{"a":}})",
      R"({"type":"R","n":[[[[{"a":[{}]}]]]]})",
      R"({"type":"A","type":"B"})",
      R"({"type":"R","start":"1","duration":null})",
      R"({"type":"R","start":1.5,"start":true,"duration":2,"duration":-0.25e1})",
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"one"}]},"channel":[0]})",
  };
  for (const auto& c : cases) expect_agrees(c);
}

TEST(ServiceMessage, AgreesOnEveryTruncationAndOnRandomByteChanges) {
  // Every prefix from empty to whole, so cuts at every token boundary and inside every token are
  // covered.
  for (size_t n = 0; n <= kResults.size(); ++n) expect_agrees(kResults.substr(0, n));
  // A fixed seed gives the same random cases on every run.
  std::mt19937 gen(42);
  // Structural characters, digits, letters of the literals and escapes, a control byte, a UTF-8
  // lead byte and a byte that is never valid in UTF-8.
  const std::string alphabet = "{}[]\":,\\ 0123456789.eE+-tfnulrsaxu\x01\xc3\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string text = kResults;
    const int edits = 1 + static_cast<int>(gen() % 3);
    // One to three positions are overwritten, and the same position may be picked twice.
    for (int e = 0; e < edits; ++e) text[gen() % text.size()] = alphabet[gen() % alphabet.size()];
    expect_agrees(text);
    // Stops at the first disagreement so that one fault is not reported thousands of times.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ServiceMessage, RefusesNestingBeyondAnyServiceMessage) {
  // 100000 brackets, far beyond kMaxDepth; a reader that recursed without that limit would risk
  // exhausting the stack.
  const std::string deep =
      R"({"type":"R","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_service_message(deep).has_value());
}

}  // namespace
}  // namespace norvane
