/*
 * Wraps one reused libcurl easy handle per client. request resets the handle, sets the URL, a
 * 30-second timeout and two callbacks; libcurl then feeds body bytes to on_body and each header
 * line to on_header, and both write straight into the HttpReply being built. A transport failure
 * fills reply.error and leaves status at 0; otherwise status is the response code. parse_sse
 * splits a finished event-stream body into events, and bearer builds the Authorization line that
 * callers pass in Headers.
 */
#include "http_client.h"

#include <algorithm>
#include <cctype>

namespace norvane::server::testing {
namespace {

// Returning size * n tells libcurl that every byte was taken; any other count would abort the
// transfer.
size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each raw header line, the status line and the closing blank line
// included; lines without a colon add nothing.
size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Lower-casing lets header("set-cookie") match any case the server sends; a repeated name
    // overwrites the earlier value.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    // Strips the space after the colon and the trailing CRLF, so "Retry-After: 1\r\n" is stored as
    // "1".
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
      value.erase(0, 1);
    }
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
      value.pop_back();
    }
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

}  // namespace

// Text after the last "\n\n" is dropped. data: lines are joined without separators and then parsed
// once per event.
std::vector<SseEvent> parse_sse(const std::string& body) {
  std::vector<SseEvent> out;
  size_t pos = 0;
  while (true) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    // A block with no event: line keeps the default name "message".
    SseEvent ev{"message", nullptr};
    std::string data;
    size_t at = 0;
    // Using <= also reads the last line, which has no newline; at then passes the size and the
    // loop ends.
    while (at <= block.size()) {
      size_t nl = block.find('\n', at);
      if (nl == std::string::npos) nl = block.size();
      std::string line = block.substr(at, nl - at);
      if (line.rfind("event:", 0) == 0) ev.name = line.substr(line.find_first_not_of(' ', 6));
      if (line.rfind("data:", 0) == 0) data += line.substr(line.find_first_not_of(' ', 5));
      at = nl + 1;
    }
    // Unparsable data becomes a discarded JSON value instead of throwing; a block with no data
    // keeps null.
    if (!data.empty()) ev.data = nlohmann::json::parse(data, nullptr, false);
    out.push_back(std::move(ev));
  }
  return out;
}

HttpClient::HttpClient(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {}

HttpClient::~HttpClient() {
  curl_easy_cleanup(curl_);
}

HttpReply HttpClient::get(const std::string& path, const Headers& headers) {
  return request("GET", path, nullptr, headers);
}

HttpReply HttpClient::post(const std::string& path, const std::string& body,
                           const Headers& headers) {
  return request("POST", path, &body, headers);
}

HttpReply HttpClient::request(const std::string& method, const std::string& path,
                              const std::string* body, const Headers& headers) {
  HttpReply reply;
  // The reset clears every option of the previous call, so the conditional options below never
  // carry over. The handle keeps its open connection for reuse.
  curl_easy_reset(curl_);
  std::string url = base_ + path;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
  if (!local_address_.empty()) {
    // The "host!" prefix makes libcurl bind to this local address rather than look up an interface
    // name.
    curl_easy_setopt(curl_, CURLOPT_INTERFACE, ("host!" + local_address_).c_str());
  }
  if (new_connections_) {
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
  }
  // A POST without a body still sends an empty, zero-length body.
  if (method == "POST" || body) {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
  }
  if (method == "HEAD") {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    // Other verbs, such as OPTIONS, only replace the method word that is sent.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  bool typed = false;
  for (auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    if (h.rfind("Content-Type:", 0) == 0) typed = true;
  }
  // Bodies are sent as JSON unless the caller passed its own Content-Type, as form posts do.
  if (body && !typed) list = curl_slist_append(list, "Content-Type: application/json");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl_);
  // The list must live until perform returns, so it is freed only afterwards.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

}  // namespace norvane::server::testing
