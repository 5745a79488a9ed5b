/*
 * Starts child processes with posix_spawnp, with stdin on /dev/null and stdout and stderr on fresh
 * pipes, and waits for them only by polling against deadlines. runCommand collects a command's
 * stdout until it exits. HelperProcess keeps the helper's stdout pipe and splits it into
 * newline-ended JSON lines, kept in order. It also caches the wait status once the child is
 * reaped, so its destructor kills and reaps only a child not yet waited for.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace norvane_audio::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Copies the inherited environment into a sorted map, skipping entries without '=', then applies
// the changes: "-" removes a variable, and any other value sets it.
std::vector<std::string> environmentWith(const Env& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : changes) {
    if (value == "-") {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> list;
  for (const auto& [name, value] : vars) list.push_back(name + "=" + value);
  return list;
}

// The pointers point into `strings`, so that vector must outlive their use and stay unchanged; the
// trailing nullptr ends the array as spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Spawns `argv` with its stdin from /dev/null and stdout, stderr into new pipes.
pid_t spawn(std::vector<std::string> argv, const Env& env, int* out, int* err) {
  int o[2], e[2];
  // O_CLOEXEC keeps the pipe ends out of the child except through the dup2 onto descriptors 1 and
  // 2.
  if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, o[1], 1);
  posix_spawn_file_actions_adddup2(&actions, e[1], 2);
  auto envStrings = environmentWith(env);
  auto args = pointers(argv);
  auto envp = pointers(envStrings);
  pid_t pid = -1;
  // posix_spawnp looks args[0] up in PATH, so wrapper commands such as setpriv work by name.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(o[1]);
  ::close(e[1]);
  // The parent has already closed its write ends, so its reads see end of file once the child
  // closes its own. On failure the read ends are closed too.
  if (rc != 0) {
    ::close(o[0]);
    ::close(e[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  *out = o[0];
  *err = e[0];
  return pid;
}

// Polls waitpid without blocking, every 5 ms. A reaped status can be collected only once, which is
// why waitExit caches it.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads until end of file or an error. On a non-blocking descriptor an empty pipe ends the loop
// early; on a blocking one it waits for end of file.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

std::optional<std::string> runCommand(const std::vector<std::string>& argv, const Env& env,
                                      std::chrono::seconds bound) {
  int out = -1, err = -1;
  // Standard error is closed at once. Standard output is made non-blocking, so each drain takes
  // only what is ready and the loop can alternate reading with 20 ms reaps.
  const pid_t pid = spawn(argv, env, &out, &err);
  ::close(err);
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  std::string text;
  const auto deadline = Clock::now() + bound;
  std::optional<int> status;
  while (!status && Clock::now() < deadline) {
    text += drain(out);
    status = reap(pid, std::chrono::milliseconds(20));
  }
  // Picks up output written just before the child exited.
  text += drain(out);
  ::close(out);
  // On timeout the child is killed and reaped, so no process outlives the call.
  if (!status) {
    ::kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5));
    return std::nullopt;
  }
  // A non-zero exit or a death by signal gives nullopt, just like a timeout.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return text;
}

HelperProcess::HelperProcess(const std::vector<std::string>& args, const Env& env,
                             const std::vector<std::string>& wrapper) {
  // The wrapper words come first, so the helper runs under a command such as setpriv.
  std::vector<std::string> argv = wrapper;
  argv.push_back(NORVANE_AUDIO_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, env, &out_, &err_);
}

HelperProcess::~HelperProcess() {
  // status_ is set only by waitExit, so a child that was never waited for is killed and reaped
  // here.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5));
  }
  closeOutput();
  if (err_ >= 0) ::close(err_);
}

std::optional<nlohmann::json> HelperProcess::nextLine(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // A complete line already buffered is returned without touching the pipe; a partial line stays
    // in pending_ until its newline arrives.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      lines_.push_back(nlohmann::json::parse(pending_.substr(0, end)));
      pending_.erase(0, end + 1);
      return lines_.back();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // After closeOutput, out_ is -1, so only lines already buffered can still be returned.
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption loops back, and the recomputed time left then ends the call.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;  // output ended
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void HelperProcess::closeOutput() {
  // Calling this again does nothing, since -1 marks the descriptor closed.
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void HelperProcess::kill(int signal) {
  ::kill(pid_, signal);
}

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds bound) {
  // Caches the status, so later calls return it without waiting on an already-reaped child.
  if (!status_) status_ = reap(pid_, bound);
  return status_;
}

std::string HelperProcess::errorOutput() {
  // The read blocks until every writer of the pipe has closed it, hence the requirement that the
  // helper has ended.
  return drain(err_);
}

}  // namespace norvane_audio::testing
