/*
 * Implements the loopback test client. RawConnection owns one blocking TCP socket bound to a
 * chosen source address. It resends after short writes and reads with poll against a deadline, so
 * no wait outlasts its budget. received_ accumulates bytes so read_status can find the status line
 * across several recv calls, and request_status wraps one connect, send and read, mapping any
 * failure to 0.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace norvane::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamping at 0 gives poll an immediate check once the deadline has passed, since a negative
// timeout would make poll wait without limit.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Binding to `from` before connecting picks the source address, so a test can appear as
  // 127.0.0.2. The port stays 0, so the kernel chooses one.
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    std::string why = std::strerror(errno);
    close(fd_);
    throw std::runtime_error("connect from " + from + ": " + why);
  }
}

RawConnection::~RawConnection() {
  close(fd_);
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error instead of a SIGPIPE
    // that would kill the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int RawConnection::read_status(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  // The first CRLF ends the status line, and no more is needed.
  while (received_.find("\r\n") == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    received_.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 431 ..."
  if (received_.size() < 12 || received_.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(received_.c_str() + received_.find(' ') + 1);
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close and a negative value on a reset. Any data read is dropped
    // and the loop polls again.
    if (n <= 0) return true;  // closed, or reset
  }
}

int request_status(int port, const std::string& request, std::chrono::milliseconds wait,
                   const std::string& from) {
  try {
    RawConnection c(port, from);
    if (!c.send(request)) return 0;
    return c.read_status(wait);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace norvane::server::testing
