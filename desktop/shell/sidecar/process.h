#pragma once
// Child processes of the capture helpers, behind a small interface so supervision is tested with
// scripted helpers and any spawner.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace norvane {

// What a running child delivers, in the order it happened per stream.
struct StdoutChunk {
  std::string bytes;
};
struct StderrChunk {
  std::string bytes;
};
struct ReadFailure {
  std::string text;
};
struct Terminated {
  std::optional<int> code;    // none when ended by a signal
  std::optional<int> signal;  // the signal that ended it, if any
  bool killed_by_us = false;  // `ChildProcess::kill` was called before it ended
};
struct EventsEnded {};  // nothing more will be delivered
using ProcessEvent = std::variant<StdoutChunk, StderrChunk, ReadFailure, Terminated, EventsEnded>;

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t pid() const = 0;
  // Blocks until the next event; one consumer only. After `Terminated` comes `EventsEnded`.
  virtual ProcessEvent next_event() = 0;
  // Ends the process without its cooperation. Safe after it has ended (then it does nothing).
  virtual void kill() = 0;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // The path of executable `name` shipped beside the program; an error text when it cannot be
  // formed.
  virtual Result<std::string> locate(const std::string& name) = 0;
  // Starts `path` with `args`, inheriting environment, working directory and standard input.
  // The error is the operating system's text.
  virtual Result<std::shared_ptr<ChildProcess>> spawn(const std::string& path,
                                                      const std::vector<std::string>& args) = 0;
};

// posix_spawn with piped standard output and error. Executables are looked up in `dir`, or in
// the directory of /proc/self/exe when none is given.
std::shared_ptr<ProcessSpawner> make_posix_spawner(std::optional<std::string> dir = std::nullopt);

}  // namespace norvane
