#pragma once
// Interviewer questions about protected characteristics (age, family, religion, origin, health
// and the like), found by the phrasings of server/data/off_limits.json, which also holds the
// lawful neighbours that must pass and the cue shown for each topic.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::server {

struct OffLimitsFlag {
  std::string topic;                 // e.g. "marital_status"
  std::string text;                  // the cue shown to the interviewer, from the data file
  std::vector<std::string> matched;  // the words that matched
};

class OffLimitsRules {
 public:
  // Throws InvalidInput (preps.h) naming the topic and pattern at fault.
  static OffLimitsRules parse(std::string_view json_text);
  // The data file built into the executable, parsed once.
  static const OffLimitsRules& builtin();
  // The first topic, in the file's order, one of whose phrasings the text says and none of
  // whose lawful exceptions it does.
  std::optional<OffLimitsFlag> check(std::string_view interviewer_text) const;

  // A word of a phrasing: any of its alternatives, each a whole word or, ending in '*', a prefix;
  // or a gap of up to kMaxGap words.
  struct Alternative {
    std::string word;
    bool prefix = false;
  };
  struct Step {
    std::vector<Alternative> any;  // empty: a gap
  };
  struct Phrasing {
    std::vector<Step> steps;
    std::vector<std::vector<Step>> unless;  // lawful when one of these is said too
  };
  struct Topic {
    std::string topic, cue;
    std::vector<Phrasing> phrasings;
  };
  static constexpr std::size_t kMaxGap = 3;

 private:
  std::vector<Topic> topics_;
};

}  // namespace norvane::server
