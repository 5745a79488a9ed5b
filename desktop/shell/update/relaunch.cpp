#include "update/relaunch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace norvane::update {

LaunchCommand current_launch_command() {
  LaunchCommand c;
  std::error_code ec;
  c.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = all.find('\0');  // skip argv[0]
  while (start != std::string::npos && start + 1 < all.size()) {
    const size_t end = all.find('\0', start + 1);
    c.args.push_back(all.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    start = end;
  }
  return c;
}

Status relaunch_after_exit(const LaunchCommand& command) {
  // Everything the child needs is prepared here: after fork() it may only make plain system calls.
  std::vector<std::string> words{command.program.string()};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Error{fmt::format("Could not restart: {}", std::strerror(errno))};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error{fmt::format("Could not restart: {}", std::strerror(err))};
  }
  if (pid == 0) {
    ::close(fds[1]);
    // The new program starts with none of this one's descriptors (display, sockets, logs).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::setsid();
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  // The write end stays open (close-on-exec) until this process ends.
  return ok_status();
}

}  // namespace norvane::update
