#pragma once
// Every text the helper writes on its own, in one place.

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane_audio {

// The helper's own failures; any other failure carries the audio server's text.
enum class CaptureError { noOutput, micDenied, converterFailed, noMicrophone };

std::string_view describe(CaptureError error);

inline constexpr std::string_view kRequestingMic = "Requesting microphone permission\u2026";
inline constexpr std::string_view kRequestingSystem = "Requesting screen capture permission\u2026";
inline constexpr std::string_view kReadyMic = "Capturing microphone at 16 kHz mono";
inline constexpr std::string_view kReadySystem = "Capturing system audio at 16 kHz mono";

// A rate in shortest round-trip form with at least one digit after the point: 48000.0.
std::string formatRate(double rate);
// "Mic input: 48000.0 Hz, 2 ch"
std::string micInputText(double rate, uint32_t channels);
// "Input audio: 48000.0 Hz, 2 ch, 3"; `formatCode` is the numeric sample type code.
std::string inputAudioText(double rate, uint32_t channels, uint32_t formatCode);

}  // namespace norvane_audio
