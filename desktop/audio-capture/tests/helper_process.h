#pragma once
// Child processes for the end-to-end tests: the helper with its output lines, and plain
// commands run to completion. Every wait is bounded; nothing outlives its owner.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace norvane_audio::testing {

using Env = std::map<std::string, std::string>;  // changes to the inherited environment

// Runs `argv` to completion (bounded) and returns its standard output; nullopt on failure.
std::optional<std::string> runCommand(const std::vector<std::string>& argv, const Env& env = {},
                                      std::chrono::seconds bound = std::chrono::seconds(30));

class HelperProcess {
 public:
  // Starts norvane-audio with `args`; "-" as an env value removes that variable.
  explicit HelperProcess(const std::vector<std::string>& args, const Env& env = {},
                         const std::vector<std::string>& wrapper = {});
  ~HelperProcess();  // SIGKILL and reap if still running
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next output line, or nullopt when the bound passes or output ends first.
  std::optional<nlohmann::json> nextLine(std::chrono::milliseconds bound);
  // Every line read so far, in order.
  const std::vector<nlohmann::json>& lines() const { return lines_; }

  void closeOutput();  // the reader goes away
  void kill(int signal);
  // The wait status once the process has ended within `bound`.
  std::optional<int> waitExit(std::chrono::milliseconds bound);
  // What the helper wrote to standard error; call once it has ended.
  std::string errorOutput();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  std::vector<nlohmann::json> lines_;
  std::optional<int> status_;
};

}  // namespace norvane_audio::testing
