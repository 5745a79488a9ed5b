// Request bodies of norvane-server: the JSON text as the API parses it, the prep import, the
// stored form of what was imported, and the text rules applied to turn texts. A body may be
// refused (InvalidInput is the 422 answer); any other exception would be a 500.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "preps.h"
#include "text.h"

namespace {

using namespace norvane::server;
using nlohmann::json;

void check_import(const json& body) {
  std::vector<Prep> preps;
  try {
    preps = preps_from_import(body);
  } catch (const InvalidInput&) {
    return;
  }
  for (const auto& p : preps) {
    FUZZ_CHECK(!p.candidate_name.empty());
    // What the store writes reads back the same.
    const auto opener = opener_segments_from_stored(opener_segments_json(p.opener_segments).dump());
    FUZZ_CHECK(opener.size() == p.opener_segments.size());
    for (size_t i = 0; i < opener.size(); ++i) {
      FUZZ_CHECK(opener[i].text == p.opener_segments[i].text);
      FUZZ_CHECK(opener[i].id == p.opener_segments[i].id);
    }
    const auto plan = probe_plan_from_stored(probe_plan_json(p.probe_plan).dump());
    FUZZ_CHECK(plan.size() == p.probe_plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      FUZZ_CHECK(plan[i].questions.size() == p.probe_plan[i].questions.size());
    }
  }
}

void check_text(std::string_view text) {
  const std::string norm = normalize_text(text);
  if (norvane::fuzz::valid_utf8(text)) FUZZ_CHECK(norvane::fuzz::valid_utf8(norm));
  (void)split_words(norm);
  std::string joined;
  for (const auto& t : stream_tokens(text)) {
    FUZZ_CHECK(!t.empty());
    joined += t;
  }
  FUZZ_CHECK(joined == text);
  (void)covers_segment(text, text);
  (void)asks_interviewer(text);
  (void)sounds_unfinished(text);
  const LastTurn last{"candidate", std::string(text), 1000, 2000};
  if (const auto merged = extend_turn(last, "candidate", text, 3000)) {
    if (norvane::fuzz::valid_utf8(text)) FUZZ_CHECK(norvane::fuzz::valid_utf8(*merged));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json body = json::parse(text, nullptr, false);
  if (!body.is_discarded()) {
    check_import(body);
    if (body.is_object()) {
      for (const auto& [key, value] : body.items()) {
        if (value.is_string()) check_text(value.get<std::string>());
      }
    }
  }
  check_text(text);
  return 0;
}
