/*
 * Runs the server executable as a child process with its standard streams on pipes. Tests can feed
 * standard input once, watch the output for startup lines, stop the process, and read its exit
 * code and resident memory. StartedServer builds on this: it launches on port 0 against a
 * temporary database and waits for the "listening on" line in stderr. It takes the real port, and
 * the speech port when asked, from that line, and picks up an admin password from stdout when one
 * is printed.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace norvane::server::testing {

ServerProcess::ServerProcess(const std::string& exe, const std::vector<std::string>& args,
                             const std::string& stdin_text) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child except those dup2 copies onto 0, 1 and 2,
  // which lose the flag. Otherwise the child would inherit the write end of its own stdin and
  // never see end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends, so its reads reach end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    pid_ = -1;
    close(in[1]);
    throw std::runtime_error("cannot start " + exe);
  }
  // The text goes in one write, and closing the parent's end right after gives the child end of
  // file on stdin.
  if (!stdin_text.empty() && write(in[1], stdin_text.data(), stdin_text.size()) !=
                                 static_cast<ssize_t>(stdin_text.size())) {
    close(in[1]);
    throw std::runtime_error("cannot write to the server's standard input");
  }
  close(in[1]);
  out_ = out[0];
  err_ = err[0];
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
  close(err_);
}

std::smatch ServerProcess::wait_for(const std::regex& pattern) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::smatch m;
  while (std::chrono::steady_clock::now() < deadline) {
    // The text read so far is searched before polling, so a match that already arrived returns
    // without waiting.
    if (std::regex_search(err_text, m, pattern)) return m;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // The 200 ms poll timeout lets the 60-second deadline be checked even when the server stays
    // silent.
    if (poll(fds, 2, 200) <= 0) continue;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is taken too, so a hung-up pipe is read once more and yields 0 at its end.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? out_text : err_text).append(buf, static_cast<size_t>(n));
      open = open || n > 0;
    }
    // Both pipes hung up with nothing read means the child has closed its outputs, so no match can
    // still come.
    if (!open && (fds[0].revents & POLLHUP) && (fds[1].revents & POLLHUP)) break;
  }
  // A last search over everything received; an empty match tells the caller the pattern never
  // showed.
  std::regex_search(err_text, m, pattern);
  return m;
}

void ServerProcess::drain() {
  for (int fd : {out_, err_}) {
    char buf[4096];
    ssize_t n;
    // Called after waitpid, when the child's write ends are closed, so each read loop runs to end
    // of file.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      (fd == out_ ? out_text : err_text).append(buf, static_cast<size_t>(n));
    }
  }
}

int ServerProcess::stop(int sig) {
  if (pid_ <= 0) return -1;
  if (sig != 0) kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  drain();
  // A server that exits with an error, such as one that cannot listen, gives its nonzero code; a
  // death by signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long ServerProcess::rss_kib() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line reads like "VmRSS:   12345 kB". stol skips the spaces after the first 6 characters
    // and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

StartedServer::StartedServer(const std::string& exe, std::vector<std::string> extra_args,
                             bool speech) {
  // Port 0 lets the system choose a free port, and the real one is read from the log below.
  std::vector<std::string> args = {"--db", db.target(), "--listen", "127.0.0.1:0"};
  if (!speech) args.push_back("--no-speech");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process = std::make_unique<ServerProcess>(exe, args);
  // Without speech, the empty group "()" keeps the HTTP port in group 2 either way. [\s\S]* spans
  // newlines, because the speech line is logged first.
  std::smatch m = process->wait_for(std::regex(
      std::string(speech ? "speech service listening on ws://127\\.0\\.0\\.1:([0-9]+)" : "()") +
      "[\\s\\S]*listening on http://127\\.0\\.0\\.1:([0-9]+)"));
  if (m.empty()) throw std::runtime_error("the server did not start: " + process->err_text);
  if (speech) speech_port = std::stoi(m[1]);
  port = std::stoi(m[2]);
  base = "http://127.0.0.1:" + std::to_string(port);
  std::smatch pw;
  if (std::regex_search(process->out_text, pw, std::regex("with password: ([a-z0-9-]+)"))) {
    admin_password = pw[1];
  }
}

// Ends the child before the temporary database member is destroyed.
StartedServer::~StartedServer() {
  process.reset();
}

}  // namespace norvane::server::testing
