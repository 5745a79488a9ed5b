/*
 * Fetches one URL with libcurl under limits: https, or http only to a loopback host; a body capped
 * at max_bytes; and redirects followed by hand, at most five, each target held to the first
 * address's scheme rule. get_once does a single transfer, with on_body collecting the body and
 * firing progress only for 2xx answers. http_get loops over the redirects.
 */
#include "update/http_get.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace norvane::update {

namespace {

// Per-transfer state handed to on_body through CURLOPT_WRITEDATA. `started` makes the start
// callback fire once, and `too_large` tells a size abort apart from other curl failures.
struct Transfer {
  CURL* curl;
  const GetRequest* request;
  const BodyProgress* progress;
  GetAnswer answer;
  bool started = false;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never exceeds max_bytes. With a 1000-byte cap, 900 bytes
  // held and a 200-byte chunk, returning 0 makes curl fail the transfer with a write error.
  if (t->answer.body.size() + n > t->request->max_bytes) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of redirects and errors are still stored, but they report no progress.
  const bool success = status >= 200 && status < 300;
  if (success && !t->started) {
    t->started = true;
    curl_off_t length = -1;
    // -1 means the length is unknown and is passed on as nullopt.
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->progress->started)
      t->progress->started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
  t->answer.body.append(data, n);
  if (success && t->progress->chunk) t->progress->chunk(n);
  return n;
}

// How a URL may be fetched: https anywhere, or http towards the machine itself, where no
// network can alter the answer.
enum class Scheme { kRefused, kHttps, kLoopbackHttp };

Scheme scheme_of(const std::string& url) {
  // Parsed with libcurl's URL API. A URL it cannot parse is refused.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Scheme::kRefused;
  char *scheme = nullptr, *host = nullptr;
  Scheme result = Scheme::kRefused;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s = scheme, h = host;
    if (s == "https")
      result = Scheme::kHttps;
    else if (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"))
      result = Scheme::kLoopbackHttp;
  }
  // curl_free accepts null, so a part that failed to come back needs no check.
  curl_free(scheme);
  curl_free(host);
  return result;
}

constexpr int kMaxRedirects = 5;

// One request, no redirect followed. `redirect` receives the target of a 3xx answer.
Result<GetAnswer> get_once(const GetRequest& request, const std::string& url, Scheme scheme,
                           const BodyProgress& progress, std::string& redirect) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{"the HTTP client could not start"};
  // Each hop gets a fresh handle and a fresh Transfer, so the body and the started flag begin
  // empty for every request.
  Transfer t{curl.get(), &request, &progress, {}, false, false};
  const std::string accept = "Accept: " + request.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  const char* protocol = scheme == Scheme::kHttps ? "https" : "http";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  // Limits libcurl to the one protocol the scheme check allowed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocol);
  // Redirects are judged one by one in http_get.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl's timeouts from relying on signals, which libcurl requires when it runs on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.total_timeout_s);
  // A transfer that stays below 1 byte/s for 60 s is aborted, on top of the overall
  // total_timeout_s.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because the size abort also makes curl_easy_perform fail, and curl's
  // message would hide the cause.
  if (t.too_large)
    return Error{fmt::format("the answer is larger than {} bytes", request.max_bytes)};
  if (rc != CURLE_OK) return Error{error[0] ? error : curl_easy_strerror(rc)};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
  char* location = nullptr;
  // A 3xx answer without a Location is returned as it is, with no redirect.
  if (t.answer.status >= 300 && t.answer.status < 400 &&
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    redirect = location;
    return std::move(t.answer);
  }
  // An empty successful body still begins and ends.
  if (!t.started && t.answer.status >= 200 && t.answer.status < 300 && progress.started) {
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    progress.started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
  return std::move(t.answer);
}

}  // namespace

Result<GetAnswer> http_get(const GetRequest& request, const BodyProgress& progress) {
  // As a function-local static, curl_global_init runs once, on the first call, with thread-safe
  // initialisation.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Error{"the HTTP client could not start"};
  const Scheme scheme = scheme_of(request.url);
  if (scheme == Scheme::kRefused)
    return Error{fmt::format("{} is not an https address", request.url)};
  std::string url = request.url;
  // `redirects` counts the hops followed. With kMaxRedirects at 5, six requests are made at most,
  // and a redirect in the sixth answer returns the error.
  for (int redirects = 0;; ++redirects) {
    std::string redirect;
    auto answer = get_once(request, url, scheme, progress, redirect);
    // An error, or any answer that is not a redirect (4xx and 5xx included), goes back to the
    // caller as it is.
    if (!answer || redirect.empty()) return answer;
    if (redirects == kMaxRedirects)
      return Error{fmt::format("more than {} redirects", kMaxRedirects)};
    // A redirect keeps to the first address's rule: https stays https, loopback http stays on
    // this machine.
    if (scheme_of(redirect) != scheme)
      return Error{fmt::format("refused the redirect from {} to {}", url, redirect)};
    url = std::move(redirect);
  }
}

}  // namespace norvane::update
