#pragma once
// Relaunch: start the (possibly just replaced) program again once this process has ended, so
// the new instance does not find this one still holding the single-instance socket.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace norvane::update {

// This process's executable and arguments (without argv[0]), read at start-up: after an update
// /proc/self/exe names the removed file, while the path itself now holds the new program.
struct LaunchCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
LaunchCommand current_launch_command();

// Forks a waiter that holds the read end of a pipe whose write end only this process keeps; when
// this process ends, the read sees end-of-file and the waiter executes `command`. The caller then
// ends this process.
Status relaunch_after_exit(const LaunchCommand& command);

}  // namespace norvane::update
