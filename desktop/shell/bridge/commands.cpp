/*
 * Routes each bridge command by exact name to its handler and answers through a Resolver. Capture,
 * login and logout run their bodies through ctx.spawn, so their answer, argument errors included,
 * arrives later from whatever thread the spawner uses. The status, token, stealth and quit
 * commands answer before dispatch_command returns. Results become JSON here: a capture status
 * becomes its object, and a plain Status becomes null.
 */
#include "bridge/commands.h"

#include <array>
#include <memory>
#include <string>

#include "auth/commands.h"
#include "bridge/args.h"
#include "capture/commands.h"

namespace norvane {

namespace {

using Json = nlohmann::ordered_json;

Result<Json> status_json(Result<CaptureStatus> r) {
  if (!r) return Error{r.error()};
  return r.value().to_json();
}

Result<Json> null_json(Status s) {
  if (!s) return Error{s.error()};
  return Json(nullptr);
}

// Asynchronous commands decode their arguments inside the task, as the shell's runtime does.
void run_async(CommandContext& ctx, Resolver resolve, std::function<Result<Json>()> body) {
  // The body's Result, value or error, is passed to resolve once, inside the spawned task.
  ctx.spawn([resolve = std::move(resolve), body = std::move(body)] { resolve(body()); });
}

}  // namespace

bool is_known_command(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "start_audio_capture", "stop_audio_capture", "start_dual_capture", "stop_dual_capture",
      "get_capture_status",  "login",              "logout",             "get_access_token",
      "set_access_token",    "set_overlay_stealth", "quit_app"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

bool dispatch_command(CommandContext& ctx, std::string_view name, const nlohmann::json& args_in,
                      Resolver resolve) {
  // Unknown names return before resolve is touched, which leaves the answer to the caller.
  if (!is_known_command(name)) return false;
  // The task may outlive the caller's copy of the arguments.
  auto args = std::make_shared<const nlohmann::json>(args_in);
  const std::string command(name);

  if (name == "start_audio_capture") {
    // ctx is captured by reference, so the CommandContext must outlive every spawned task; args is
    // shared, so its copy lives as long as the task does.
    run_async(ctx, std::move(resolve), [&ctx, args, command]() -> Result<Json> {
      auto source = optional_string_arg(*args, "source", command);
      if (!source) return Error{source.error()};
      auto token = optional_string_arg(*args, "accessToken", command);
      // Keys are decoded in order, so a bad source is reported before a bad accessToken.
      if (!token) return Error{token.error()};
      return status_json(start_audio_capture(ctx.app, ctx.capture, ctx.auth,
                                             std::move(source).value(), std::move(token).value()));
    });
  } else if (name == "stop_audio_capture") {
    run_async(ctx, std::move(resolve),
              [&ctx] { return status_json(stop_audio_capture(ctx.capture)); });
  } else if (name == "start_dual_capture") {
    run_async(ctx, std::move(resolve), [&ctx, args, command]() -> Result<Json> {
      auto token = optional_string_arg(*args, "accessToken", command);
      if (!token) return Error{token.error()};
      return status_json(
          start_dual_capture(ctx.app, ctx.capture, ctx.auth, std::move(token).value()));
    });
  } else if (name == "stop_dual_capture") {
    run_async(ctx, std::move(resolve),
              [&ctx] { return status_json(stop_dual_capture(ctx.capture)); });
  } else if (name == "get_capture_status") {
    resolve(get_capture_status(ctx.capture).to_json());
  } else if (name == "login") {
    run_async(ctx, std::move(resolve), [&ctx] { return null_json(login(ctx.auth)); });
  } else if (name == "logout") {
    run_async(ctx, std::move(resolve), [&ctx] { return null_json(logout(ctx.auth)); });
  } else if (name == "get_access_token") {
    auto token = get_access_token(ctx.auth);
    if (!token) {
      resolve(Error{token.error()});
    } else {
      // A found token is sent as a JSON string, and no token is sent as null.
      resolve(token.value() ? Json(*token.value()) : Json(nullptr));
    }
  } else if (name == "set_access_token") {
    auto token = required_string_arg(*args, "token", command);
    resolve(token ? null_json(set_access_token(ctx.auth, token.value())) : Error{token.error()});
  } else if (name == "set_overlay_stealth") {
    auto hidden = required_bool_arg(*args, "hidden", command);
    if (!hidden) {
      resolve(Error{hidden.error()});
    } else if (!ctx.set_screen_share_hidden) {
      resolve(Error{"overlay panel not initialised"});
    } else {
      resolve(null_json(ctx.set_screen_share_hidden(hidden.value())));
    }
  } else if (name == "quit_app") {
    // Exit is only requested here; resolve still runs afterwards, so the page receives null.
    ctx.app.exit(0);
    resolve(Json(nullptr));
  }
  return true;
}

}  // namespace norvane
