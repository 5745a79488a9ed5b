#pragma once
// One recording through the protocol session, as a client streaming it would see it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session.h"

namespace norvane::stt::bench {

struct StreamOutcome {
  std::string text;                 // the finals' transcripts, joined
  double first_interim_delay = -1;  // audio seconds from the first word's start; -1: none
  double final_delay = -1;          // from the last word's end to the last speech_final
  // Processor time of the longest audio frame that brought out a final: what the final waits
  // for beyond its audio (an end-of-utterance pass runs there).
  double final_cpu_s = 0;
  double wall_s = 0;  // time to process
  double cpu_s = 0;   // this thread's processor time to process
};

// Sends `pcm` (16 kHz mono s16le) in 100 ms frames, then CloseStream.
StreamOutcome run_stream(const ListenOptions& options, std::unique_ptr<Recognizer> recognizer,
                         const std::vector<uint8_t>& pcm);

// What the benchmarks ask for: interim results, punctuation and the given endpointing.
ListenOptions bench_options(uint32_t endpointing_ms);

// 16 kHz mono s16le file contents; empty when unreadable.
std::vector<uint8_t> read_pcm(const std::string& path);

}  // namespace norvane::stt::bench
