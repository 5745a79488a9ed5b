/*
 * Maps the helper's own failures to the text shown to the user, and builds the two input-format
 * log lines, whose rates go through formatRate.
 */
#include "capture_texts.h"

#include <charconv>

namespace norvane_audio {

std::string_view describe(CaptureError error) {
  switch (error) {
    case CaptureError::noOutput:
      return "No audio output available for system audio capture.";
    case CaptureError::micDenied:
      return "Microphone access denied. Enable it in Settings \u2192 Privacy \u2192 Microphone.";
    case CaptureError::converterFailed:
      return "Could not initialize audio converter.";
    case CaptureError::noMicrophone:
      return "No microphone found. Connect one or choose an input in your sound settings.";
  }
  // Reached only for a value outside the four enumerators, because every case above returns.
  return {};
}

std::string formatRate(double rate) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate);
  std::string text(buf, ec == std::errc() ? end : buf);
  // to_chars gives the shortest round-trip digits, and only a bare integer gets ".0": 48000
  // becomes "48000.0", while 44100.5, 1e+20, inf and nan already hold one of these characters and
  // stay as they are.
  if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
  return text;
}

std::string micInputText(double rate, uint32_t channels) {
  return "Mic input: " + formatRate(rate) + " Hz, " + std::to_string(channels) + " ch";
}

std::string inputAudioText(double rate, uint32_t channels, uint32_t formatCode) {
  return "Input audio: " + formatRate(rate) + " Hz, " + std::to_string(channels) + " ch, " +
         std::to_string(formatCode);
}

}  // namespace norvane_audio
