/*
 * Exercises dispatch_shell_operation against a fake window that records each call as text and
 * returns a monitor the test can set. Ops::call wraps every dispatch, checks that the resolver
 * fires once when the name is handled and never otherwise, and returns the handled flag with
 * either the result as JSON or the error text. The cases cover ACL refusals for names close to
 * granted ones, window operations and their argument errors, and the updater operations before and
 * after a handler is assigned.
 */
#include "bridge/shell_ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace norvane {
namespace {

using Json = nlohmann::json;

// Each call is logged as a formatted string, so tests can check both the order of window calls and
// that refused or malformed operations never reached the window.
struct FakeWindow : WindowHost {
  std::optional<MonitorInfo> monitor;
  std::vector<std::string> calls;
  std::optional<MonitorInfo> primary_monitor() override { return monitor; }
  void set_size(double w, double h) override { calls.push_back(fmt::format("size {} {}", w, h)); }
  void set_position(double x, double y) override {
    calls.push_back(fmt::format("position {} {}", x, y));
  }
  void start_dragging() override { calls.push_back("drag"); }
};

struct Ops {
  FakeWindow window;
  // No updater is set, so the updater operations take their unset path until a test assigns one.
  ShellOpsContext ctx{window, nullptr};

  // Handled flag and the single answer: the result as JSON, or the error text.
  std::pair<bool, std::string> call(std::string_view name, const Json& args = Json::object()) {
    int answers = 0;
    std::string text;
    const bool handled =
        dispatch_shell_operation(ctx, name, args, [&](Result<nlohmann::ordered_json> r) {
          ++answers;
          text = r.ok() ? r.value().dump() : r.error();
        });
    // A handled name must answer exactly once; a name left to the command table must not answer at
    // all.
    EXPECT_EQ(answers, handled ? 1 : 0) << name;
    return {handled, text};
  }
};

TEST(ShellOps, OnlyTheGrantedSetPassesTheAcl) {
  Ops ops;
  for (const char* name :
       {"plugin:shell|execute", "plugin:shell|open", "plugin:fs|read_file", "plugin:window|close",
        "plugin:window|set_always_on_top", "plugin:Window|set_size", "plugin:window|set_size ",
        "plugin:process|exit", "plugin:", "plugin:updater|install"}) {
    // Refused names still count as handled, and the error embeds the name verbatim; a case change,
    // a trailing space and the bare "plugin:" prefix are each refused rather than matched.
    EXPECT_EQ(ops.call(name),
              std::make_pair(true, fmt::format("Command {} not allowed by ACL", name)));
  }
  EXPECT_TRUE(ops.window.calls.empty());
  // Names outside the shell's namespace are left to the command table.
  for (const char* name : {"quit_app", "window|set_size", "Plugin:window|set_size"})
    EXPECT_FALSE(ops.call(name).first) << name;
}

TEST(ShellOps, WindowOperations) {
  Ops ops;
  // With no monitor set, the optional is empty and the answer is JSON null.
  EXPECT_EQ(ops.call("plugin:window|primary_monitor").second, "null");
  ops.window.monitor = MonitorInfo{"HDMI-1", 2560, 1440, 0, 0, 2.0};
  EXPECT_EQ(
      ops.call("plugin:window|primary_monitor").second,
      R"({"name":"HDMI-1","size":{"width":2560,"height":1440},"position":{"x":0,"y":0},"scaleFactor":2.0})");

  EXPECT_EQ(ops.call("plugin:window|set_size", {{"width", 480}, {"height", 560.5}}).second, "null");
  EXPECT_EQ(ops.call("plugin:window|set_position", {{"x", -20}, {"y", 10}}).second, "null");
  EXPECT_EQ(ops.call("plugin:window|start_dragging").second, "null");
  EXPECT_EQ(ops.window.calls,
            (std::vector<std::string>{"size 480 560.5", "position -20 10", "drag"}));

  // A string where a number is expected is rejected before the window is called; the count of
  // three below shows neither malformed call reached it.
  EXPECT_EQ(ops.call("plugin:window|set_size", {{"width", "480"}, {"height", 560}}).second,
            "invalid args `width` for command `plugin:window|set_size`: invalid type: string "
            "\"480\", expected a number");
  EXPECT_EQ(ops.call("plugin:window|set_position", {{"x", 1}}).second,
            "invalid args `y` for command `plugin:window|set_position`: command "
            "plugin:window|set_position missing required key y");
  EXPECT_EQ(ops.window.calls.size(), 3u);
}

TEST(ShellOps, UpdaterOperationsFailUntilAnUpdaterIsWired) {
  Ops ops;
  for (const char* name :
       {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"})
    EXPECT_EQ(ops.call(name).second, "Updates are not available in this build yet.");
  std::string seen;
  // Once assigned, the handler receives the full operation name, and the answer it gives through
  // resolve becomes the page's answer.
  ops.ctx.updater = [&](std::string_view op, const Json&, Resolver resolve) {
    seen = op;
    resolve(nlohmann::ordered_json(nullptr));
  };
  EXPECT_EQ(ops.call("plugin:updater|check").second, "null");
  EXPECT_EQ(seen, "plugin:updater|check");
}

}  // namespace
}  // namespace norvane
