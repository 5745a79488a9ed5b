#pragma once
// An Output whose lines land in a pipe the test reads back.

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "output.h"

namespace norvane_audio::testing {

class PipeCapture {
 public:
  PipeCapture() = default;
  ~PipeCapture() {
    closeReader();
    ::close(fds_[1]);
  }

  Output& out() { return out_; }
  bool gone() const { return gone_; }
  void closeReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

  // Everything written so far.
  std::string text() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }

  std::vector<nlohmann::json> lines() {
    std::vector<nlohmann::json> parsed;
    const std::string all = text();
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      parsed.push_back(nlohmann::json::parse(all.substr(start, end - start)));
    }
    return parsed;
  }

 private:
  int fds_[2] = {-1, -1};
  bool gone_ = false;
  std::string text_;
  Output out_{openPipe(fds_), [this] { gone_ = true; }};

  // Room for everything a test writes, so writers never block on an unread pipe.
  static int openPipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    return fds[1];
  }
};

}  // namespace norvane_audio::testing
