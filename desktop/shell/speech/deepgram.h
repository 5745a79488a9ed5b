#pragma once
// The streaming speech-to-text connection of one role.

#include <memory>
#include <string>

#include "bridge/app_handle.h"
#include "capture/capture_state.h"
#include "speech/audio_channel.h"

namespace norvane {

// Runs the whole stream of `role` on the calling thread and returns once it has ended: connects
// to the service (`DEEPGRAM_URL`), sends every chunk of `audio` in order, hands the service's
// messages to segmentation, and after the end of the audio (channel closed or a zero-length
// chunk) reads the last results and flushes the held utterance. Transcripts go out through
// `emit_transcript`, failures through `emit_capture_error` (marking `capture` failed): among them a
// service that closes before the audio has ended or with an error code, and one that stays
// silent, pings included, for `NORVANE_STT_TIMEOUT_MS` (default 15 s) while connecting or
// streaming. The stream is never reconnected. On return the receiving side of `audio` is closed,
// so the producer's further chunks are dropped.
// Never throws; `api_key` never reaches a log or an error text.
void run_deepgram(AppHandle& app, CaptureState& capture, std::string role, std::string api_key,
                  std::shared_ptr<AudioChannel> audio);

}  // namespace norvane
