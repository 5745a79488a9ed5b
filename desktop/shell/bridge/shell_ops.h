#pragma once
// Shell operations ("plugin:<group>|<operation>") the panel's page may call besides the eleven
// commands. The granted set is a fixed table; every other operation is refused with
// "Command {} not allowed by ACL".

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/commands.h"
#include "bridge/window_host.h"

namespace norvane {

struct ShellOpsContext {
  WindowHost& window;
  // Serves "plugin:updater|check", "plugin:updater|download_and_install" and
  // "plugin:process|restart"; while unset they fail without pretending to succeed.
  std::function<void(std::string_view op, const nlohmann::json& args, Resolver resolve)> updater;
};

// True when `name` is a shell operation the page is allowed to call.
bool is_granted_shell_operation(std::string_view name);

// Returns false when `name` is not a shell operation at all (no "plugin:" prefix); otherwise
// answers through `resolve` exactly once.
bool dispatch_shell_operation(ShellOpsContext& ctx, std::string_view name,
                              const nlohmann::json& args, Resolver resolve);

}  // namespace norvane
