/*
 * Implements the process interfaces with POSIX calls. PosixSpawner creates close-on-exec pipes for
 * standard output and error, then starts the helper with posix_spawn in its own process group with
 * default handling for common signals, and gives the read ends to a PosixChild.
 * PosixChild::next_event polls both pipes and returns one chunk per read. Once both pipes are
 * closed, it reaps the child with waitpid and returns Terminated, and later calls return
 * EventsEnded. `kill` may run on another thread than the consumer, so the flags it shares with the
 * consumer are atomic.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sidecar/process.h"

extern char** environ;

namespace norvane {

namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

// Setting -1 makes a second close do nothing; poll also ignores entries with a negative
// descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class PosixChild : public ChildProcess {
 public:
  // If pidfd_open fails the syscall returns -1, and `kill` then signals by pid instead.
  PosixChild(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {
    // A pidfd names this very process, so a kill after it was reaped can never hit a reused pid.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  ~PosixChild() override {
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pidfd_);
  }

  pid_t pid() const override { return pid_; }

  ProcessEvent next_event() override {
    // After Terminated has been returned, the child is already reaped, so no further wait is
    // attempted.
    if (terminated_) return EventsEnded{};
    // End of file on one pipe closes only that descriptor, and polling continues on the other pipe
    // until both are closed.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // A timeout of -1 blocks until a pipe is ready; an interrupted poll is simply repeated.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ReadFailure{os_error(errno)};
      }
      for (int i = 0; i < 2; ++i) {
        // revents may report a hang-up or an error rather than readable data; the read then
        // returns 0 or fails, and that pipe is closed.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        int& fd = i == 0 ? out_fd_ : err_fd_;
        char buf[64 * 1024];
        // Each event carries at most 64 KiB. Standard output is checked first, so when both pipes
        // are ready its chunk is returned first.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          std::string bytes(buf, static_cast<size_t>(n));
          if (i == 0) return StdoutChunk{std::move(bytes)};
          return StderrChunk{std::move(bytes)};
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // errno is saved before close_fd, which may overwrite it. A read of 0 is end of file and
        // closes the pipe quietly; a failure also closes it but is reported.
        const int err = errno;
        close_fd(fd);
        if (n < 0) return ReadFailure{os_error(err)};
      }
    }
    int status = 0;
    // Blocks until the child has exited even when it closed both pipes earlier; only EINTR causes
    // a retry.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    terminated_ = true;
    Terminated t;
    if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
    // Records whether kill was called before this point, even if the child exited on its own.
    t.killed_by_us = kill_sent_;
    return t;
  }

  void kill() override {
    // Set before the signal is sent, so a Terminated caused by this kill reports killed_by_us.
    kill_sent_ = true;
    if (pidfd_ >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    } else if (!reaped_) {
      (void)::kill(pid_, SIGKILL);
    }
  }

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  int pidfd_ = -1;
  std::atomic<bool> reaped_ = false;
  std::atomic<bool> kill_sent_ = false;
  bool terminated_ = false;  // only touched by the consumer
};

class PosixSpawner : public ProcessSpawner {
 public:
  explicit PosixSpawner(std::optional<std::string> dir) : dir_(std::move(dir)) {}

  Result<std::string> locate(const std::string& name) override {
    // Only forms the path: whether the file exists is found out by spawn, which then fails with
    // the operating system's text.
    if (dir_) return (std::filesystem::path(*dir_) / name).string();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec.message()};
    return (self.parent_path() / name).string();
  }

  Result<std::shared_ptr<ChildProcess>> spawn(const std::string& path,
                                              const std::vector<std::string>& args) override {
    // Close-on-exec keeps these pipes out of helpers started concurrently, whose lingering write
    // ends would otherwise hide this helper's end of output.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Error{os_error(errno)};
    // The first pair is closed when the second pipe fails, using the errno saved before those
    // closes.
    if (::pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(out[0]);
      ::close(out[1]);
      return Error{os_error(e)};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicated descriptors do not carry close-on-exec, so the helper keeps its standard
    // output and error while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // The helper gets default signal handling whatever this process blocks or ignores, and its
    // own process group, so a terminal's Ctrl-C reaches only us and we end it by kill.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Process group 0 puts the child in a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    // argv[0] is the path itself, and the array must end with a null pointer.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why rc is what gets
    // reported.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    // The parent's write ends are closed on every path, so end of file on the read ends arrives
    // only once the child's copies have been closed.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      return Error{os_error(rc)};
    }
    return std::shared_ptr<ChildProcess>(std::make_shared<PosixChild>(pid, out[0], err[0]));
  }

 private:
  std::optional<std::string> dir_;
};

}  // namespace

std::shared_ptr<ProcessSpawner> make_posix_spawner(std::optional<std::string> dir) {
  return std::make_shared<PosixSpawner>(std::move(dir));
}

}  // namespace norvane
