#pragma once
// The members of one speech service message that segmentation reads, taken in one strict pass
// over the JSON text without building a document (word timings and metadata make up most of a
// message and are never needed).

#include <optional>
#include <string>
#include <string_view>

namespace norvane {

struct ServiceMessage {
  std::string type;
  std::string transcript;  // of the first alternative, untrimmed; empty without one
  bool is_final = false;
  bool speech_final = false;
  // Where the result lies in the stream's audio, in seconds, when the service says.
  std::optional<double> start;
  std::optional<double> duration;
};

// Nullopt unless `text` is one JSON object (surrounding whitespace allowed) with a text "type";
// "is_final" and "speech_final" booleans or null when present; and, when "channel" is an object,
// an "alternatives" array whose items are objects with a text "transcript". A "channel" that is
// not an object (the service labels some messages with a channel index array) counts as none.
// "start" and "duration" are read when they are numbers. The whole text is checked as JSON,
// strings as UTF-8.
std::optional<ServiceMessage> parse_service_message(std::string_view text);

}  // namespace norvane
