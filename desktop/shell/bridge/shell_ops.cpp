/*
 * Handles the page's "plugin:" shell operations against an allow-list of seven names. Window
 * operations act on ctx.window and answer at once. Any other granted name is handed, with its
 * resolver, to ctx.updater when one is set, and otherwise gets the "not available" error.
 */
#include "bridge/shell_ops.h"

#include <array>

#include <fmt/format.h>

#include "bridge/args.h"

namespace norvane {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 7> kGranted = {
    "plugin:window|primary_monitor", "plugin:window|set_size",
    "plugin:window|set_position",    "plugin:window|start_dragging",
    "plugin:updater|check",          "plugin:updater|download_and_install",
    "plugin:process|restart",
};

const char kNoUpdater[] = "Updates are not available in this build yet.";

Json monitor_json(const MonitorInfo& m) {
  Json j;
  j["name"] = m.name;
  j["size"] = {{"width", m.width}, {"height", m.height}};
  j["position"] = {{"x", m.x}, {"y", m.y}};
  j["scaleFactor"] = m.scale_factor;
  return j;
}

// Decodes two numeric arguments, then hands them to `apply`.
Result<Json> with_pair(const nlohmann::json& args, std::string_view a, std::string_view b,
                       std::string_view op, const std::function<void(double, double)>& apply) {
  // The operation name serves as the command in argument errors, and the first key is checked
  // first, so set_size with neither width nor height reports width.
  auto first = required_number_arg(args, a, op);
  if (!first) return Error{first.error()};
  auto second = required_number_arg(args, b, op);
  if (!second) return Error{second.error()};
  apply(first.value(), second.value());
  return Json(nullptr);
}

}  // namespace

bool is_granted_shell_operation(std::string_view name) {
  for (auto g : kGranted)
    if (g == name) return true;
  return false;
}

bool dispatch_shell_operation(ShellOpsContext& ctx, std::string_view name,
                              const nlohmann::json& args, Resolver resolve) {
  // Names without the prefix return false untouched, which leaves them to the caller; once the
  // prefix matches, every name is answered, and a refused one gets "Command … not allowed by ACL".
  if (!name.starts_with("plugin:")) return false;
  if (!is_granted_shell_operation(name)) {
    resolve(Error{fmt::format("Command {} not allowed by ACL", name)});
  } else if (name == "plugin:window|primary_monitor") {
    auto m = ctx.window.primary_monitor();
    // A missing primary monitor is answered as null, not as an error.
    resolve(m ? monitor_json(*m) : Json(nullptr));
  } else if (name == "plugin:window|set_size") {
    resolve(with_pair(args, "width", "height", name,
                      [&](double w, double h) { ctx.window.set_size(w, h); }));
  } else if (name == "plugin:window|set_position") {
    resolve(with_pair(args, "x", "y", name,
                      [&](double x, double y) { ctx.window.set_position(x, y); }));
  } else if (name == "plugin:window|start_dragging") {
    ctx.window.start_dragging();
    resolve(Json(nullptr));
  } else if (ctx.updater) {
    ctx.updater(name, args, std::move(resolve));
  } else {
    resolve(Error{kNoUpdater});
  }
  return true;
}

}  // namespace norvane
