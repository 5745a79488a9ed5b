/*
 * Checks parse_bounded_json against a bound of 10 values and 3 levels. Each case's text must give
 * the expected verdict. On kOk the output must equal what nlohmann::json::parse builds from the
 * same text; on any refusal the output must keep the value it had before the call.
 */
#include "json_body.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::server {
namespace {

// nested(3) gives "[[[]]]": three arrays, each one level inside the last, so depth 3 and 3 values.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// many(3) gives "[0,0,0]": three numbers plus the enclosing array, so `values` + 1 values in all.
std::string many(std::size_t values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values; ++i) out += i ? ",0" : "0";
  return out + "]";
}

TEST(BoundedJson, RefusesBeforeBuildingWhatIsTooLargeOrInvalid) {
  // With these bounds, many(9) is 10 values and passes, while many(10) is 11. The five-key object
  // counts 5 keys, 5 numbers and the object itself, which is 11. nested(50) cut to 60 characters
  // is 50 openers and 10 closers and never balances, but its fourth level is reached first, so the
  // verdict is kTooLarge rather than kInvalid.
  const JsonBounds bounds{.max_values = 10, .max_depth = 3};
  struct Case {
    const char* name;
    std::string text;
    JsonVerdict verdict;
  } cases[] = {
      {"an object within", R"({"a":1,"b":[true,null],"c":"x"})", JsonVerdict::kOk},
      {"depth at the bound", nested(3), JsonVerdict::kOk},
      {"one level deeper", nested(4), JsonVerdict::kTooLarge},
      {"values at the bound (the array counts)", many(9), JsonVerdict::kOk},
      {"one value more", many(10), JsonVerdict::kTooLarge},
      {"keys count as values", R"({"a":1,"b":2,"c":3,"d":4,"e":5})", JsonVerdict::kTooLarge},
      {"invalid", R"({"a":)", JsonVerdict::kInvalid},
      {"deep and invalid: refused at the bound", nested(50).substr(0, 60), JsonVerdict::kTooLarge},
      {"trailing garbage", R"({} x)", JsonVerdict::kInvalid},
      {"empty", "", JsonVerdict::kInvalid},
  };
  for (const auto& c : cases) {
    // The sentinel shows that a refusal leaves `out` unassigned rather than half built.
    nlohmann::json out = "untouched";
    EXPECT_EQ(parse_bounded_json(c.text, out, bounds), c.verdict) << c.name;
    if (c.verdict == JsonVerdict::kOk) {
      EXPECT_EQ(out, nlohmann::json::parse(c.text)) << c.name;
    } else {
      EXPECT_EQ(out, "untouched") << c.name;
    }
  }
}

}  // namespace
}  // namespace norvane::server
