#pragma once
// A bare WebSocket upgrade request to the speech service on loopback: the answer's status,
// headers and body. An accepted connection stays open (holding its stream) until the probe goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace norvane::stt {

// A connection that sends `bytes` (perhaps a part of a request) and then nothing.
class RawConnection {
 public:
  RawConnection(uint16_t port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected_ && !bytes.empty()) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Whether the service has closed it, waiting for that up to `seconds`.
  bool closed_by_service(int seconds = 30) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class UpgradeProbe {
 public:
  // `query`: more of the request's query, "&name=value...".
  UpgradeProbe(uint16_t port, const std::string& key, const std::string& query = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};  // a service that never answers fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET /v1/listen?encoding=linear16&sample_rate=16000" + query +
                            " HTTP/1.1\r\n"
                            "Host: 127.0.0.1:" +
                            std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nAuthorization: Token " +
                            key + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return;
    }
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(in)) return;
    }
    head_ = in.substr(0, head_end + 2);
    body_ = in.substr(head_end + 4);
    if (head_.size() > 12) status_ = std::atoi(head_.c_str() + 9);
    const std::size_t length = std::strtoul(header("content-length").c_str(), nullptr, 10);
    while (status_ != 101 && body_.size() < length && read_some(body_)) {
    }
  }
  ~UpgradeProbe() { ::close(fd_); }
  UpgradeProbe(const UpgradeProbe&) = delete;
  UpgradeProbe& operator=(const UpgradeProbe&) = delete;

  int status() const { return status_; }  // 0: no answer
  // After a 101: the code of the service's close frame once it sends one, 0 when the
  // connection ends without one (or nothing comes within the probe's 30 s).
  int close_code() {
    std::string in = body_;
    for (;;) {
      while (in.size() < 2) {
        if (!read_some(in)) return 0;
      }
      const int opcode = in[0] & 0x0f;
      std::size_t length = static_cast<unsigned char>(in[1]) & 0x7f;
      std::size_t at = 2;
      if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        while (in.size() < 2 + extra) {
          if (!read_some(in)) return 0;
        }
        length = 0;
        for (std::size_t i = 0; i < extra; ++i)
          length = length << 8 | static_cast<unsigned char>(in[2 + i]);
        at += extra;
      }
      while (in.size() < at + length) {
        if (!read_some(in)) return 0;
      }
      if (opcode == 8) {
        return length >= 2 ? static_cast<unsigned char>(in[at]) << 8 |
                                 static_cast<unsigned char>(in[at + 1])
                           : 1005;
      }
      in.erase(0, at + length);
    }
  }
  const std::string& body() const { return body_; }
  // The value of a response header, by its lower-case name.
  std::string header(const std::string& name) const {
    std::string lower;
    for (char c : head_) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    auto from = at + name.size() + 3;
    while (from < head_.size() && head_[from] == ' ') ++from;
    return head_.substr(from, head_.find("\r\n", from) - from);
  }

 private:
  bool read_some(std::string& into) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int status_ = 0;
  std::string head_, body_;
};

}  // namespace norvane::stt
