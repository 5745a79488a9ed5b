#pragma once
// A small libcurl client for the tests and the load driver: one keep-alive connection per
// client object (not shared between threads).

#include <curl/curl.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace norvane::server::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::string error;                           // transport failure, empty otherwise

  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct SseEvent {
  std::string name;
  nlohmann::json data;
};

// Splits a server-sent event body at blank lines, as the panel's reader does.
std::vector<SseEvent> parse_sse(const std::string& body);

class HttpClient {
 public:
  explicit HttpClient(std::string base);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  using Headers = std::vector<std::string>;  // "Name: value"
  HttpReply get(const std::string& path, const Headers& headers = {});
  HttpReply post(const std::string& path, const std::string& body, const Headers& headers = {});
  HttpReply request(const std::string& method, const std::string& path, const std::string* body,
                    const Headers& headers);
  // Opens a new connection for every request instead of keeping one alive.
  void use_new_connections(bool on) { new_connections_ = on; }
  // Connects from this local address (another loopback address: another client to the server).
  void connect_from(std::string address) { local_address_ = std::move(address); }

 private:
  std::string base_;
  CURL* curl_;
  bool new_connections_ = false;
  std::string local_address_;
};

std::string bearer(const std::string& token);

}  // namespace norvane::server::testing
