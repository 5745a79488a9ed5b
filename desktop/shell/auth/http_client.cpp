/*
 * Sends one blocking HTTP request with libcurl and returns its status and body. Header lines
 * become a curl list owned by a smart pointer, and a write callback appends the body into the
 * response. When no status arrived, the failure is returned as an error. A failure after a status
 * line instead goes into body_error beside the partial response.
 */
#include "auth/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace norvane {

namespace {

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The curl write callback takes every byte it is given; returning fewer would make curl abort the
// transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  // curl_global_init is not thread-safe; the first request of the process runs it once.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) return Error{"could not create an HTTP request"};
  std::vector<std::string> lines = request.headers;
  // A POST without a body carries no content type either (curl would add a form type).
  if (request.method == "POST" && !request.body) lines.emplace_back("Content-Type:");
  std::unique_ptr<curl_slist, ListCleanup> headers;
  for (const auto& h : lines) {
    curl_slist* list = curl_slist_append(headers.get(), h.c_str());
    if (list == nullptr) return Error{"out of memory"};
    // The new head keeps the earlier nodes, so ownership passes without freeing them; on failure
    // the old list stays owned and is freed on return.
    headers.release();
    headers.reset(list);
  }

  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Other schemes in the address make curl refuse the request.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // curl copies the bytes here, so the body need not outlive this call.
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  // The status stays 0 when no response line arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (code != CURLE_OK) {
    std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // With a status, such as a 200 cut off mid-body, the partial response is returned;
    // fetch_member treats a set body_error as an unreadable answer.
    if (response.status == 0) return Error{std::move(description)};
    response.body_error = std::move(description);
  }
  return response;
}

}  // namespace norvane
