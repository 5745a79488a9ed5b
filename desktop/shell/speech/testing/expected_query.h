#pragma once
// The listen query a stream must send, written out independently of the code that builds it.

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::testing {

inline std::string expected_listen_query(std::string_view model, uint32_t endpointing,
                                         uint32_t utterance_end, std::string_view side) {
  return "model=" + std::string(model) +
         "&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true"
         "&smart_format=true&filler_words=false&language=en&endpointing=" +
         std::to_string(endpointing) + "&utterance_end_ms=" + std::to_string(utterance_end) +
         "&vad_events=true&tag=" + std::string(side);
}

}  // namespace norvane::testing
