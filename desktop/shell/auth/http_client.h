#pragma once
// The small HTTP client the sign-in needs: one request, one answer, bounded in time.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace norvane {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Limits of the connection set-up and of the whole exchange.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the answer began (a status line arrived) but its body could not be read.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // An error means no answer arrived; its text is the client's description of why.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// libcurl: http and https only, no redirects followed, certificates checked by the system store.
class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request) override;
};

}  // namespace norvane
