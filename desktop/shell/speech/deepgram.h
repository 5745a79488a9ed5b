#pragma once
// The streaming speech-to-text connection of one role.

#include <functional>
#include <memory>
#include <string>

#include "bridge/app_handle.h"
#include "bridge/capture_state.h"
#include "common/result.h"
#include "speech/audio_channel.h"

namespace norvane {

// Fetches the speech key afresh, as at the start of capture.
using SpeechKeySource = std::function<Result<std::string>()>;

// Runs the whole stream of `role` on the calling thread and returns once it has ended: connects
// to the service (`DEEPGRAM_URL`), sends every chunk of `audio` in order, hands the service's
// messages to segmentation, and after the end of the audio (channel closed or a zero-length
// chunk) reads the last results and flushes the held utterance. Transcripts go out through
// `emit_transcript`, failures through `emit_capture_error` (marking `capture` failed).
//
// A first connection that fails is reported at once. An open connection lost before the end of
// the audio (a close, an error, or a service silent, pings included, for
// `NORVANE_STT_TIMEOUT_MS`, default 15 s) is reconnected on `ReconnectPolicy`'s schedule:
// "speech-connection" goes out as "reconnecting" (and the held utterance is flushed as final),
// then "connected" again; audio captured
// meanwhile, and audio sent but not finished by a final result, is kept (60 s at most, then the
// oldest is dropped with a log line) and sent first on the new connection. A key refused on a
// try is fetched again through `refresh_key` (when given). The capture error comes only when the
// policy gives up; the end of the audio during an outage ends the stream quietly. A KeepAlive
// goes out after 4 s without audio. On return the receiving side of `audio` is closed, so the
// producer's further chunks are dropped.
// Never throws; no key reaches a log or an error text.
void run_deepgram(AppHandle& app, CaptureState& capture, std::string role, std::string api_key,
                  std::shared_ptr<AudioChannel> audio, SpeechKeySource refresh_key = {});

}  // namespace norvane
