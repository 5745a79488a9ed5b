#pragma once
// What a role's stream asks the speech service for, and where it connects.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvane {

struct StreamSettings {
  std::string model;
  uint32_t endpointing_ms = 0;
  uint32_t utterance_end_ms = 0;
  // Sent as the request's tag: which side of the call the stream carries, so a speech service
  // can tell the interviewer's microphone from the candidate's audio.
  std::string side;
};

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// An unsigned 32-bit decimal: an optional single '+', then ASCII digits only.
std::optional<uint32_t> parse_u32_setting(std::string_view text);

// The role's defaults (the interviewer gets the shorter silences) with DEEPGRAM_MODEL,
// DEEPGRAM_ENDPOINTING_MS and DEEPGRAM_UTTERANCE_END_MS applied; values that do not parse
// leave the default.
StreamSettings settings_for_role(std::string_view role, const EnvLookup& env = process_env);

// The query of the listen request, in the service's documented order; the model goes in raw.
std::string build_listen_query(const StreamSettings& settings);

// Where the service is: from `DEEPGRAM_URL`, default wss://api.deepgram.com.
struct ServiceAddress {
  bool tls = true;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
};
inline constexpr std::string_view kDefaultServiceUrl = "wss://api.deepgram.com";
// Accepts wss://host[:port][/] and, for loopback hosts only, ws://host[:port][/].
Result<ServiceAddress> parse_service_address(std::string_view url);
bool is_loopback_host(std::string_view host);

// Why the key or model cannot form a request, without repeating either; nullopt when they can.
std::optional<std::string> request_problem(std::string_view api_key, std::string_view model);

}  // namespace norvane
