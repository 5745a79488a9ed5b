#pragma once
// The updater's shell operations as the panel's page calls them:
//   "plugin:updater|check"                -> null or {version, currentVersion, notes, date}
//   "plugin:updater|download"             -> null; the bytes are held for "install"
//   "plugin:updater|install"              -> null; installs the held bytes
//   "plugin:updater|download_and_install" -> null; progress events "updater-progress"
//   "plugin:process|restart"              -> null; the program starts again
// Progress payloads: {event:"Started", contentLength} (null when unknown),
// {event:"Progress", chunkLength}, {event:"Finished"}.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "update/relaunch.h"
#include "update/updater.h"

namespace norvane::update {

// What the operations need from the shell.
struct ShellHooks {
  // Emits an event to the page; called from a worker thread.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Runs a blocking body off the main thread.
  std::function<void(std::function<void()>)> spawn;
  // Ends the program (the shell's exit with code 0).
  std::function<void()> quit;
};

class UpdateOperations {
 public:
  using Resolver = std::function<void(Result<nlohmann::ordered_json>)>;

  UpdateOperations(UpdaterConfig config, LaunchCommand relaunch, ShellHooks hooks);

  // Answers `op` through `resolve` exactly once, from a worker thread for the blocking ones.
  void handle(std::string_view op, const nlohmann::json& args, Resolver resolve);

 private:
  Updater updater_;
  LaunchCommand relaunch_;
  ShellHooks hooks_;
  std::mutex mu_;  // guards downloaded_
  std::shared_ptr<std::vector<std::uint8_t>> downloaded_;
};

// The shell's entry for the operations above, built from the build settings and this process:
// hand it to the bridge (`ShellOpsContext::updater`).
std::function<void(std::string_view op, const nlohmann::json& args, UpdateOperations::Resolver)>
make_updater_entry(ShellHooks hooks);

}  // namespace norvane::update
