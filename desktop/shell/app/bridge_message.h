#pragma once
// The page side of the bridge: the script injected before the page runs, the invocations it
// posts, and the scripts that carry answers and events back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace norvane {

// Name of the WebKit script message handler: window.webkit.messageHandlers.norvane.
inline constexpr char kBridgeHandler[] = "norvane";

struct BridgeSettings {
  std::string version;
  bool screen_share_hiding = false;
};

// Defines window.__NORVANE__ (see docs/bridge.md).
std::string bridge_user_script(const BridgeSettings& settings);

// One message posted by the page: {"id", "cmd", "args", "origin"}, or {"kind": "painted"}.
struct PageMessage {
  enum class Kind { kInvoke, kPainted } kind = Kind::kInvoke;
  uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;
  std::string origin;  // the page's own idea of its origin
};

std::optional<PageMessage> parse_page_message(std::string_view text);

// Settles invocation `id` with the result, or rejects it with the error text.
std::string answer_script(uint64_t id, const Result<nlohmann::ordered_json>& result);
// Delivers `event` with `payload` to every listener.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace norvane
