#pragma once
// The dispatch table of the eleven bridge commands.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.h"
#include "bridge/app_handle.h"
#include "bridge/capture_state.h"
#include "common/result.h"

namespace norvane {

// Answers one invocation exactly once: a JSON result, or a plain error text.
using Resolver = std::function<void(Result<nlohmann::ordered_json>)>;
// Runs an asynchronous command's body off the main thread.
using Spawner = std::function<void(std::function<void()>)>;

// Everything a command handler may be handed besides its UI arguments.
struct CommandContext {
  AppHandle& app;
  CaptureState& capture;
  AuthState& auth;
  Spawner spawn;
  // Hides or shows the panel in screen shares; fails while no panel exists.
  std::function<Status(bool hidden)> set_screen_share_hidden;
};

// Returns false when `name` is not one of the eleven commands (exact, case-sensitive); the shell
// then answers "Command {} not found". Immediate commands answer before this returns.
bool dispatch_command(CommandContext& ctx, std::string_view name, const nlohmann::json& args,
                      Resolver resolve);

// True when `name` is one of the eleven commands.
bool is_known_command(std::string_view name);

}  // namespace norvane
