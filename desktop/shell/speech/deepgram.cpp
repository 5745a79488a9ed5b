#include "speech/deepgram.h"

#include "bridge/emit.h"

namespace norvane {

// Placeholder until the client lands: reports that no connection was made.
void run_deepgram(AppHandle& app, CaptureState& capture, std::string, std::string,
                  std::shared_ptr<AudioChannel> audio) {
  emit_capture_error(app, capture, "Deepgram connection failed: client not available");
  audio->close_receiver();
}

}  // namespace norvane
