#pragma once
// Raw TCP on loopback, for requests no HTTP client would send: endless header lines, thousands
// of headers, a request sent a line at a time.

#include <chrono>
#include <string>
#include <string_view>

namespace norvane::server::testing {

class RawConnection {
 public:
  // Connects to `port` on 127.0.0.1 from the loopback address `from`; throws on failure.
  explicit RawConnection(int port, const std::string& from = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server closed or reset the connection.
  bool send(std::string_view data);
  // Reads until a reply's status line came, the server closed, or `wait` passed: the status,
  // 0 when none came.
  int read_status(std::chrono::milliseconds wait);
  // Reads (and drops) until the server closes: true when it did within `wait`.
  bool closed_by_peer(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  std::string received_;
};

// One request on a new connection: the reply's status, 0 when none came within `wait`.
int request_status(int port, const std::string& request, std::chrono::milliseconds wait,
                   const std::string& from = "127.0.0.1");

}  // namespace norvane::server::testing
