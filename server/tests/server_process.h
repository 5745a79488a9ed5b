#pragma once
// The real norvane-server executable as a child process, for the tests and the attack driver:
// its outputs are read as they come, its memory is read from /proc.

#include <sys/types.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test_database.h"

namespace norvane::server::testing {

class ServerProcess {
 public:
  // Starts `exe` with `args`; `stdin_text` is written to its standard input, which then closes.
  ServerProcess(const std::string& exe, const std::vector<std::string>& args,
                const std::string& stdin_text = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads both outputs until `pattern` shows in stderr or the process ends (at most 60 s).
  std::smatch wait_for(const std::regex& pattern);
  // Sends `sig` (0: none) and waits; the exit code, or -1 when a signal ended it.
  int stop(int sig);
  // Resident memory in KiB (VmRSS), 0 once it has ended.
  long rss_kib() const;
  pid_t pid() const { return pid_; }

  std::string out_text, err_text;

 private:
  void drain();

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// The server under test: a temporary database, a free port, no speech service unless asked
// for. Waits until it listens; `base` is its address ("http://127.0.0.1:PORT").
struct StartedServer {
  StartedServer(const std::string& exe, std::vector<std::string> extra_args = {},
                bool speech = false);
  ~StartedServer();
  TestDatabase db;
  std::string dir = db.dir();
  std::string base;
  int port = 0;
  int speech_port = 0;         // with the speech service
  std::string admin_password;  // of the first user, printed once at the first start
  std::unique_ptr<ServerProcess> process;
};

}  // namespace norvane::server::testing
