#pragma once
// Test support: a backend on a loopback port that answers the sign-in requests and records
// what it received. Unless told otherwise, its sign-in address carries the request's state on to
// the browser, as a real backend does.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvane::fakes {

class FakeBackend {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
    std::optional<std::string> authorization;
  };

  FakeBackend() {
    answers_["/auth/callback"] = {200, R"({"access_token":"tok-from-backend"})"};
    answers_["/auth/logout"] = {204, ""};
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Seen seen{req.method, req.target, req.body, req.get_header_value("Content-Type"), {}};
      if (req.has_header("Authorization"))
        seen.authorization = req.get_header_value("Authorization");
      seen_.push_back(std::move(seen));
      auto it = answers_.find(req.path);
      if (it == answers_.end() && req.path == "/auth/authorize-url") {
        res.status = 200;
        res.set_content(R"({"url":"https://id.example/authorize?s=1&state=)" +
                            req.get_param_value("state") + R"("})",
                        "application/json");
      } else if (it == answers_.end()) {
        res.status = 404;
      } else {
        res.status = it->second.status;
        res.set_content(it->second.body, "application/json");
      }
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeBackend() { stop(); }

  // Afterwards nothing listens on the port: requests fail to connect.
  void stop() {
    std::call_once(stopped_, [this] {
      server_.stop();
      thread_.join();
    });
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::once_flag stopped_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

}  // namespace norvane::fakes
