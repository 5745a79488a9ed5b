#pragma once
// Supervision of the capture helpers: one `norvane-audio` process per role, kept in a
// process-wide registry, each read by its own reader task next to the role's speech stream task.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/app_handle.h"
#include "bridge/capture_state.h"
#include "common/result.h"
#include "sidecar/process.h"
#include "speech/audio_channel.h"
#include "speech/deepgram.h"

namespace norvane::sidecar {

// The speech stream of one role; returns when the stream has ended.
using SpeechRunner =
    std::function<void(AppHandle& app, CaptureState& capture, std::string role, std::string api_key,
                       std::shared_ptr<AudioChannel> audio, SpeechKeySource refresh_key)>;

// Starts the helper of `role` with "--source `source`" after killing the role's previous helper,
// registers it, and starts its reader and speech stream as background tasks without waiting for
// them. `app` and `capture` must outlive those tasks (see `wait_for_tasks`). The stream fetches a
// refused key again through `refresh_key`.
Status start(AppHandle& app, CaptureState& capture, const std::string& api_key,
             const std::string& source, const std::string& role, SpeechKeySource refresh_key = {});

// Empties the registry at once and kills every helper taken out of it; waits for nothing. Each
// reader observes its helper's exit by itself.
void stop();

// The process identifier of the helper registered for `role`, if any.
std::optional<pid_t> registered_pid(const std::string& role);

// Blocks until every reader and speech stream task started so far has ended.
void wait_for_tasks();

// Replaces how helpers are started (default: posix_spawn beside the program) and how the speech
// stream runs (default: `run_deepgram`). For tests and tools, before any start.
void set_spawner(std::shared_ptr<ProcessSpawner> spawner);
void set_speech_runner(SpeechRunner runner);

}  // namespace norvane::sidecar
