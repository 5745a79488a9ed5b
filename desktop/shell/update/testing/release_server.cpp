/*
 * Runs one httplib server on a background thread that answers every GET from answers_ by exact
 * path, falling back to a 404, and records each request. The handler, set and requests share that
 * state under mu_. The constructor binds a free port on host_ and returns only once the accept
 * loop runs; the destructor stops and joins it.
 */
#include "update/testing/release_server.h"

#include <chrono>
#include <stdexcept>

namespace norvane::update::testing {

ReleaseServer::ReleaseServer(const std::string& host) : host_(host) {
  server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a{404, "not found", "text/plain"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(
          {req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
      if (auto it = answers_.find(req.path); it != answers_.end()) a = it->second;
    }
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    // A 204 answer is sent without a body.
    if (a.status != 204) res.set_content(a.body, a.content_type.c_str());
  });
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The thread captures this; listen_after_bind keeps running until stop is called in the
  // destructor.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Bounded wait for the accept loop; a server that never runs fails the test loudly.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_.is_running()) throw std::runtime_error("the release server did not start");
}

ReleaseServer::~ReleaseServer() {
  // stop must come before join, or join would wait forever on the accept loop.
  server_.stop();
  thread_.join();
}

void ReleaseServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

std::string ReleaseServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<SeenRequest> ReleaseServer::requests() {
  std::lock_guard lock(mu_);
  // Returns a copy so callers can read it without holding the lock.
  return seen_;
}

}  // namespace norvane::update::testing
