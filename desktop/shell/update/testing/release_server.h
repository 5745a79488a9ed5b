#pragma once
// A release host on loopback for tests: serves scripted answers by path and records requests.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvane::update::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location = {};  // sent as the Location header when set
};

struct SeenRequest {
  std::string path, accept, user_agent;
};

class ReleaseServer {
 public:
  explicit ReleaseServer(const std::string& host = "127.0.0.1");
  ~ReleaseServer();

  void set(const std::string& path, Answer answer);
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests();

 private:
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace norvane::update::testing
