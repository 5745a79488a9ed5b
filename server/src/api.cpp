/*
 * Serves the HTTP API: password sign-in, a loopback browser sign-in with a proof key, the web
 * app's cookie sign-in, preps, past calls, and live sessions with turns, reports, exports and
 * streamed copilot suggestions, with the web app's files answering every other GET.
 * ApiServer::Impl owns the settings, the http::Server and the routes; routes() installs a
 * before-hook that checks Host and Origin, an after-hook that adds CORS headers, then each group
 * of routes, with the web app's catch-all last. Handlers are wrapped by guarded(), which turns
 * HttpError, InvalidInput and any other exception into a JSON reply with `detail`. Each handler
 * resolves its user through require_user, then reads and writes the Store, which is held by
 * reference and so must outlive the server. bind() must come before run(); start() does both,
 * running the server on a thread of its own, and stop() joins that thread.
 */
#include "api.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "copilot.h"
#include "crypto.h"
#include "http_server.h"
#include "json_body.h"
#include "report.h"
#include "signin.h"
#include "site_origin.h"
#include "text.h"
#include "transcript.h"
#include "web_app.h"

namespace norvane::server {
namespace {

using nlohmann::json;

// Origins answered with CORS credentials: the panel's always, the development server's only when
// settings.dev_origin is set (see allowed_origin).
constexpr const char* kPanelOrigin = "norvane://localhost";
constexpr const char* kDevOrigin = "http://localhost:5173";
// The refresh cookie is set with Path=/auth, so browsers send it only to the auth routes and never
// with API calls.
constexpr const char* kRefreshCookie = "norvane_refresh";
// The web app's sign-in, and the state and proof key of its browser sign-in while it runs.
constexpr const char* kWebSigninCookie = "norvane_web_signin";
// The return address of the web app's browser sign-in; refuse_bad_link accepts it only as built by
// web_callback from the request's own origin.
constexpr const char* kWebCallbackPath = "/auth/web/callback";
// Where a finished web sign-in sends the browser with a 303.
constexpr const char* kWebAppHome = "/app/calls";
constexpr size_t kMaxTurnText = kMaxTurnBytes;
// One hour in milliseconds: the largest duration_ms a turn post may carry.
constexpr double kMaxTurnDurationMs = 3600.0 * 1000;
// Bytes allowed in the calls search text, counted after trimming.
constexpr size_t kMaxSearchText = 200;
// Bytes allowed in a call title, counted after one_line and trimming.
constexpr size_t kMaxTitle = 200;
// Ids as the store makes them ("live_…", "prep_…"); anything else never reaches a query.
constexpr const char* kIdPattern = "([A-Za-z0-9_-]{1,64})";

// A refusal with the status and the `detail` text the client shows.
struct HttpError {
  // Sent as the reply's status by guarded(); the status text itself comes from the route, not
  // status_text.
  int status;
  std::string detail;
  std::int64_t retry_after_s = 0;  // sent as Retry-After when set
};

// Used for every credential that is missing, unknown or expired, so the reply does not tell which.
HttpError unauthenticated() {
  return {401, "Not authenticated"};
}

// Every JSON reply goes through here, so the content type is always application/json.
void send_json(http::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The user as clients see it, in /auth/me, in token replies and in the web login reply.
json user_json(const User& u) {
  return {{"id", u.id},
          {"username", u.username},
          {"email", u.email},
          {"first_name", u.first_name},
          {"last_name", u.last_name}};
}

// An absent value becomes JSON null, so the key is still present in the reply.
json nullable(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// The question the copilot proposes, with the section it belongs to; used for the seeded ask and
// in suggestion meta.
json ask_json(const Ask& a) {
  return {
      {"question", a.question}, {"intent", a.intent},         {"hint", a.hint},
      {"delivery", a.delivery}, {"section_id", a.section_id}, {"section_label", a.section_label},
      {"kind", a.kind}};
}

// One stored turn; seq is the turn's order within its session, which the load driver checks
// against its own count.
json turn_json(const StoredTurn& t) {
  return {{"id", t.id},
          {"seq", t.seq},
          {"role", t.role},
          {"text", t.text},
          {"spoken_at_ms", t.spoken_at_ms}};
}

// section_idx and covered come from the suggestion just worked out, not from the session row; mode
// and read_aloud_done come from the session.
json session_state_json(const LiveSession& s, std::int64_t section_idx,
                        const std::vector<QuestionKey>& covered) {
  // Each covered question is sent as a pair of indexes into the probe plan.
  json keys = json::array();
  for (auto& k : covered)
    keys.push_back({{"section_idx", k.section_idx}, {"question_idx", k.question_idx}});
  return {{"session_mode", s.mode},
          {"read_aloud_done", s.read_aloud_done},
          {"section_idx", section_idx},
          {"covered", keys}};
}

// Null when there is no nudge; topic is left out when the nudge has none.
json nudge_json(const std::optional<Nudge>& n) {
  if (!n) return nullptr;
  json out = {{"text", n->text}};
  if (n->topic) out["topic"] = *n->topic;
  return out;
}

// Request bodies: a JSON object, or a 400/422 that says what is wrong.
json body_json(const http::Request& req) {
  // parse_bounded_json caps the count of values and the depth, so an oversized document is 413
  // rather than parsed.
  json j;
  switch (parse_bounded_json(req.body, j)) {
    case JsonVerdict::kOk:
      return j;
    case JsonVerdict::kTooLarge:
      throw HttpError{413, "Request body has too many values or levels"};
    case JsonVerdict::kInvalid:
      break;
  }
  // Reached for kInvalid; the switch lists no other verdict that falls through.
  throw HttpError{400, "Request body is not valid JSON"};
}

json body_object(const http::Request& req) {
  // An empty body counts as an empty object, so routes whose fields are all optional accept a
  // bodiless POST.
  if (req.body.empty()) return json::object();
  json j = body_json(req);
  // Valid JSON that is an array, string or number is refused with 422, not 400.
  if (!j.is_object()) throw HttpError{422, "Request body must be a JSON object"};
  return j;
}

const json* field(const json& body, const char* key) {
  auto it = body.find(key);
  // A key set to null counts as absent, so {"x": null} behaves exactly like leaving x out.
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

std::string required_string(const json& body, const char* key) {
  const json* v = field(body, key);
  // Missing and null give "is required"; any other non-string type gives "must be a string".
  if (!v) throw HttpError{422, std::string(key) + " is required"};
  if (!v->is_string()) throw HttpError{422, std::string(key) + " must be a string"};
  return v->get<std::string>();
}

std::optional<bool> optional_bool(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v) return std::nullopt;
  // Only JSON true or false pass; "true" as a string or 1 is refused.
  if (!v->is_boolean()) throw HttpError{422, std::string(key) + " must be true or false"};
  return v->get<bool>();
}

std::int64_t query_int(const http::Request& req, const char* key, std::int64_t fallback,
                       std::int64_t lo, std::int64_t hi) {
  // An absent parameter takes the fallback; a present one outside [lo, hi] or not a whole number
  // is 422, e.g. page=0 with lo 1 is refused rather than clamped.
  if (!req.has_param(key)) return fallback;
  auto n = parse_whole_number(req.param(key), lo, hi);
  if (!n) {
    throw HttpError{422, std::string(key) + " must be a whole number from " + std::to_string(lo) +
                             " to " + std::to_string(hi)};
  }
  return *n;
}

// A client's id for a turn post: a UUID fits, and so does any other short printable token.
bool valid_client_turn_id(const std::string& id) {
  // Bytes from '!' to '~' only: spaces, control characters and any byte at or above 0x7f fail
  // whether char is signed or not, e.g. "a b" is refused while "3f2a-9" passes.
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char ch) { return ch > ' ' && ch < 0x7f; });
}

std::string bearer_token(const http::Request& req) {
  // The scheme must be exactly "Bearer " with that case and one space; anything else means no
  // bearer token.
  std::string h = req.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // A header of the prefix alone (or shorter) gives an empty token, which callers treat as none
  // sent.
  if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return "";
  return trim(std::string_view(h).substr(prefix.size()));
}

// Splits the Cookie header on ';', trims each part and returns the first whose name matches
// exactly; e.g. with "a=1; norvane_refresh=xyz" it returns "xyz".
std::string cookie_value(const http::Request& req, const std::string& name) {
  std::string all = req.header("Cookie");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string part = trim(std::string_view(all).substr(pos, end - pos));
    // The '=' check after the name keeps "norvane_refresh2=…" from matching "norvane_refresh".
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return "";
}

// Text for replies the HTTP layer produces itself through on_error; unlisted statuses fall back by
// class, e.g. 418 gives "Bad Request" and 502 "Internal Server Error".
const char* status_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

std::string sse_event(const char* name, const json& data) {
  // dump() without indent yields one line with newlines escaped inside strings, so a single data
  // line carries the event and the blank line ends it.
  return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

bool unsafe_method(const http::Request& req) {
  // Every method but GET and HEAD counts as one that changes state, for the cookie's same-origin
  // check.
  return req.method != "GET" && req.method != "HEAD";
}

json prep_json(const Prep& p) {
  // prep_status is sent twice, under prep_status and status.
  return {{"id", p.id},
          {"candidate_name", p.candidate_name},
          {"role_family", nullable(p.role_family)},
          {"company_name", nullable(p.company_name)},
          {"stage", nullable(p.stage)},
          {"prep_status", p.prep_status},
          {"status", p.prep_status},
          {"opener_segments", opener_segments_json(p.opener_segments)},
          {"probe_plan", probe_plan_json(p.probe_plan)},
          {"copilot", p.copilot},
          {"answers", answers_json(p.answers)}};
}

// A one-line text of at most `max` bytes, or nothing when empty after trimming.
std::optional<std::string> short_text(const json& body, const char* key, size_t max) {
  const json* v = field(body, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw HttpError{422, std::string(key) + " must be a string"};
  // Collapsed to one line and trimmed before the length check, so surrounding spaces never count
  // toward max.
  std::string s = trim(one_line(v->get<std::string>()));
  if (s.size() > max) {
    throw HttpError{422, std::string(key) + " must be at most " + std::to_string(max) + " bytes"};
  }
  // Blank or whitespace-only text comes back as nothing, which lets a caller clear a title.
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// The server's state behind ApiServer; handlers capture `this`, so an Impl must not move once
// routes() has run.
struct ApiServer::Impl {
  // Copied from the constructor's argument and read by every handler; handlers never change it.
  Settings settings;
  // Not owned: the caller keeps the Store alive while the server runs.
  Store& store;
  // May be empty; the credentials route tests it and answers 503 when no issuer was given.
  SpeechKeyIssuer speech;
  WebApp web;
  http::Server server;
  // Set only by start(); stop() joins it when it is joinable.
  std::thread thread;
  // Filled by bind(); 0 before, and public_base builds its URL from it.
  int port = 0;
  // Verified against when the user name is unknown, so both refusals cost the same time.
  std::once_flag dummy_once;
  std::string dummy_hash;
  // Throttle and hash-slot limiter that every password check passes through (see signed_in_user).
  PasswordGate passwords;

  // Members are built in declaration order, so settings is already moved in when server and
  // passwords read it; routes() runs last because its handlers use every member.
  Impl(Settings s, Store& st, SpeechKeyIssuer sp, WebFiles files)
      : settings(std::move(s)),
        store(st),
        speech(std::move(sp)),
        web(files),
        server(settings.limits),
        passwords(st, LoginThrottle::Limits{}, hash_slots(settings), hash_slots(settings),
                  kHashWait) {
    routes();
  }

  // As many sign-ins may wait for a hash slot as there are slots, briefly, so waiting sign-ins
  // never hold most of the workers; the rest are told to come back.
  static constexpr std::chrono::seconds kHashWait{5};
  // An explicit count wins; else one slot per hardware thread, and at least 1 because
  // hardware_concurrency may report 0.
  static int hash_slots(const Settings& s) {
    if (s.hash_slots > 0) return s.hash_slots;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }

  bool allowed_origin(const std::string& origin) const {
    // Exact string comparison: a trailing slash or another port makes the origin unknown here.
    return origin == kPanelOrigin || (settings.dev_origin && origin == kDevOrigin);
  }

  // HTTP/1.0 may leave the Host out; a browser never does.
  bool host_allowed(const http::Request& req) const {
    // HTTP/1.0 (version 10) may omit Host; an HTTP/1.1 request without it is refused by the
    // before-hook with 421.
    if (!req.has_header("Host")) return req.version < 11;
    return http::host_allowed(req.header("Host"), settings.public_hosts);
  }

  // Pages of this server (the web app, the sign-in page) call it from its own origin.
  static bool own_origin(const http::Request& req, const std::string& origin) {
    const std::string host = req.header("Host");
    return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
  }

  // A request that changes something on the strength of the web app's cookie must come from the
  // app's own pages: SameSite=Strict keeps the cookie off other sites' requests, and this keeps
  // out a browser that does not honour it. Without Origin, the browser's Sec-Fetch-Site decides.
  static void require_same_origin(const http::Request& req) {
    std::string origin = req.header("Origin");
    // With no Origin header, only a Sec-Fetch-Site of "same-origin" passes; a request carrying
    // neither is refused.
    bool same =
        origin.empty() ? req.header("Sec-Fetch-Site") == "same-origin" : own_origin(req, origin);
    if (!same) throw HttpError{403, "Cross-site request refused"};
  }

  // Where the web app's browser sign-in comes back to: this server, under the name it was
  // reached by.
  std::string web_callback(const http::Request& req) const {
    // Built from the request, so a server reached under several names returns each sign-in to the
    // name it started on.
    return site_origin(req, settings.public_url) + kWebCallbackPath;
  }

  // Cookies reached over https (behind a TLS proxy) go back over https only.
  std::string secure_flag(const http::Request& req) const {
    // Cookies gain "; Secure" only when site_origin logic says the request came over https.
    return reached_over_https(req, settings.public_url) ? "; Secure" : "";
  }

  // The web app's cookie: HttpOnly, sent only to this site's own requests; over https,
  // "__Host-": secure and bound to this origin.
  std::string session_cookie(const http::Request& req, const std::string& value,
                             std::int64_t max_age_s) const {
    // The cookie's name depends on tls; an empty value with max_age_s 0 makes the browser drop it,
    // which web logout relies on.
    const bool tls = reached_over_https(req, settings.public_url);
    return session_cookie_name(tls) + "=" + value +
           "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age_s) +
           secure_flag(req);
  }

  void start_web_session(const http::Request& req, http::Response& res, const User& u) {
    // Only the digest is stored; the raw token lives in the cookie alone.
    std::string token = random_token();
    std::int64_t now = settings.now_ms();
    // Kind "web" with a fresh 16-byte session id, so each web sign-in is a session of its own that
    // logout can end.
    store.add_token(secret_digest(token), u.id, "web", now + settings.token_ttl_s * 1000, now,
                    random_token(16));
    res.set_header("Set-Cookie", session_cookie(req, token, settings.token_ttl_s));
  }

  std::string public_base() const {
    if (!settings.public_url.empty()) return settings.public_url;
    std::string host = settings.host;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    // Any host with ':' is an IPv6 literal and needs brackets in a URL.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port);
  }

  // Runs a handler and turns its refusals and failures into JSON errors with `detail`.
  template <typename F>
  http::Handler guarded(F f) {
    // Catch order matters: HttpError first, then InvalidInput as 422, then any other exception as
    // a logged 500 whose detail stays generic.
    return [this, f](const http::Request& req, http::Response& res) {
      try {
        f(req, res);
      } catch (const HttpError& e) {
        // A zero retry_after_s sends no Retry-After header.
        if (e.retry_after_s > 0) res.set_header("Retry-After", std::to_string(e.retry_after_s));
        send_json(res, e.status, {{"detail", e.detail}});
      } catch (const InvalidInput& e) {
        send_json(res, 422, {{"detail", e.what()}});
      } catch (const std::exception& e) {
        spdlog::error("{} {}: {}", req.method, req.path, e.what());
        send_json(res, 500, {{"detail", "Internal server error"}});
      }
    };
  }

  // The bearer token of the panel and of scripts, else the web app's cookie.
  User require_user(const http::Request& req) {
    // A bearer token takes precedence: when one is sent and fails, the reply is 401 even if a
    // valid web cookie came too.
    std::string token = bearer_token(req);
    if (!token.empty()) {
      auto u = store.user_for_token(secret_digest(token), "access", settings.now_ms());
      if (!u) throw unauthenticated();
      return *u;
    }
    // session_cookie_of reports both the value and whether more than one session cookie arrived.
    const auto [cookie, conflicting] = session_cookie_of(req);
    if (conflicting) {
      throw HttpError{400,
                      "More than one session cookie came with this request (another page on this "
                      "host may have set one): clear this site's cookies and sign in again"};
    }
    if (cookie.empty()) throw unauthenticated();
    // The cookie is only accepted as a "web" token, so an access token pasted into the cookie does
    // not sign in.
    auto u = store.user_for_token(secret_digest(cookie), "web", settings.now_ms());
    if (!u) throw unauthenticated();
    // The same-origin check applies only to cookie-authenticated state changes; GET and HEAD with
    // a cookie, and any bearer request, skip it.
    if (unsafe_method(req)) require_same_origin(req);
    return *u;
  }

  // Every sign-in starts a session; a refresh stays in the session of its cookie.
  json issue_access(const User& u, const std::string& session) {
    // The access token's row carries the sign-in's session id, so logout by any credential of that
    // session ends this token too.
    std::string token = random_token();
    std::int64_t now = settings.now_ms();
    store.add_token(secret_digest(token), u.id, "access", now + settings.token_ttl_s * 1000, now,
                    session);
    // expires_in is in seconds, matching token_ttl_s.
    return {{"access_token", token},
            {"token_type", "bearer"},
            {"expires_in", settings.token_ttl_s},
            {"user", user_json(u)}};
  }

  void set_refresh_cookie(const http::Request& req, http::Response& res, const User& u,
                          const std::string& session) {
    // A fresh token on every call, so each refresh rotates the cookie.
    std::string token = random_token();
    std::int64_t now = settings.now_ms();
    store.add_token(secret_digest(token), u.id, "refresh", now + settings.refresh_ttl_s * 1000, now,
                    session);
    // Path=/auth keeps the cookie to the auth routes; Max-Age follows refresh_ttl_s.
    res.set_header("Set-Cookie", std::string(kRefreshCookie) + "=" + token +
                                     "; Path=/auth; HttpOnly; SameSite=Lax; Max-Age=" +
                                     std::to_string(settings.refresh_ttl_s) + secure_flag(req));
  }

  std::optional<User> check_password(const std::string& username, const std::string& password) {
    // A user lookup that yields the user and their password hash, or nothing for an unknown name.
    auto found = store.user_with_hash(username);
    if (!found) {
      // The dummy hash is made once, on the first unknown name; call_once keeps concurrent first
      // calls from racing on dummy_hash.
      std::call_once(dummy_once, [this] { dummy_hash = hash_password(random_token()); });
      // Its result is ignored: the verification runs only so an unknown name costs as much time as
      // a wrong password.
      verify_password(dummy_hash, password);
      return std::nullopt;
    }
    if (!verify_password(found->second, password)) return std::nullopt;
    return found->first;
  }

  // The password check behind the throttle and the hash slots. Throws the 429 or 503 refusal;
  // nothing means a wrong name or password.
  std::optional<User> signed_in_user(const std::string& username, const std::string& password,
                                     const std::string& address) {
    // Stays empty when the gate refuses before running the check.
    std::optional<User> user;
    // The lambda runs only if the gate admits the attempt; its return tells the gate whether the
    // password was right.
    PasswordVerdict v = passwords.attempt(username, address, settings.now_ms(), [&] {
      user = check_password(username, password);
      return user.has_value();
    });
    // Throttled and busy refusals become exceptions; accepted and refused both return user, which
    // is empty on a wrong name or password.
    switch (v.kind) {
      case PasswordVerdict::kThrottled:
        // The wait is spelled out, e.g. retry_after_s 1 gives "Try again in 1 second." and 30
        // gives "30 seconds."; it also goes out as Retry-After.
        throw HttpError{429,
                        "Too many failed sign-in attempts. Try again in " +
                            std::to_string(v.retry_after_s) +
                            (v.retry_after_s == 1 ? " second." : " seconds."),
                        v.retry_after_s};
      case PasswordVerdict::kBusy:
        throw HttpError{503, "The server is busy signing others in. Try again in a moment.",
                        v.retry_after_s};
      case PasswordVerdict::kAccepted:
      case PasswordVerdict::kRefused:
        break;
    }
    return user;
  }

  // The password sign-in of a JSON body (`username`, `password`), where the provider offers it.
  User password_user(const http::Request& req) {
    // Only the "demo" provider allows passwords; other providers get 403 before the body is read.
    if (settings.auth_provider != "demo") {
      throw HttpError{403, "Password sign-in is turned off; use the browser sign-in"};
    }
    json body = body_object(req);
    // The name is trimmed but the password is not, so spaces in a password count.
    std::string username = trim(required_string(body, "username"));
    std::string password = required_string(body, "password");
    // Whitespace-only names become empty after trimming and are refused here with 422.
    if (username.empty() || password.empty()) {
      throw HttpError{422, "username and password are required"};
    }
    auto user = signed_in_user(username, password, req.remote_addr);
    if (!user) throw HttpError{401, "Invalid username or password"};
    return *user;
  }

  void routes();
  void auth_routes();
  void signin_routes();
  void web_signin_routes();
  void prep_routes();
  void live_routes();
  void call_routes();
  void stream_suggestion(const http::Request& req, http::Response& res);

  // Suggestion streams open per user: a stream costs no worker, but one user holding hundreds
  // would still hold sockets and memory that others need.
  struct OpenStreams {
    // At most eight streams open at once per user.
    static constexpr int kPerUser = 8;
    struct Counts {
      std::mutex mu;
      std::map<std::int64_t, int> open;
    };
    // Shared with the holds, which a reply still being torn down may release after the server.
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();

    // One more stream of `user`, counted until the returned hold is released; nothing when the
    // user has all theirs open.
    std::shared_ptr<void> try_take(std::int64_t user) {
      {
        // The count is read and raised under the lock, so two concurrent requests cannot both take
        // the eighth slot.
        std::lock_guard lock(counts->mu);
        int& n = counts->open[user];
        if (n >= kPerUser) return nullptr;
        ++n;
      }
      // The hold points at the shared counts and its deleter keeps a copy of them, so the counts
      // outlive the server if a reply is released later.
      return std::shared_ptr<void>(counts.get(), [c = counts, user](Counts*) {
        std::lock_guard lock(c->mu);
        // A user's entry is erased when it reaches zero, so the map holds only users with streams
        // open; e.g. at 8 open a request gets nothing, after one release it gets a slot again.
        if (--c->open[user] <= 0) c->open.erase(user);
      });
    }
  } open_streams;
};

// Registers the hooks and every route; called once, from the constructor.
void ApiServer::Impl::routes() {
  // A DNS-rebound page reaches this server under the attacker's name: only names this server
  // goes by are served. Origins: the panel's (and the development server's), answered with
  // credentials; a request that names any other origin is refused before it reaches a handler.
  server.before([this](const http::Request& req, http::Response& res) {
    // The hook returns true when it has answered the request itself, false to let routing
    // continue.
    if (!host_allowed(req)) {
      send_json(res, 421, {{"detail", "Unknown host name"}});
      return true;
    }
    std::string origin = req.header("Origin");
    bool cors = !origin.empty() && allowed_origin(origin);
    // A request naming an origin that is neither allowed nor this server's own is refused; a
    // request with no Origin passes on.
    if (!origin.empty() && !cors && !own_origin(req, origin)) {
      send_json(res, 403, {{"detail", "Origin not allowed"}});
      return true;
    }
    // Every OPTIONS request is answered here with 204, on any path; only allowed origins get the
    // CORS headers, and Max-Age 600 lets a browser reuse the preflight for ten minutes.
    if (req.method == "OPTIONS") {
      res.status = 204;
      if (cors) {
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
      }
      return true;
    }
    return false;
  });
  server.after([this](const http::Request& req, http::Response& res) {
    std::string origin = req.header("Origin");
    // The allowed origin is echoed back rather than "*", which credentials require; Vary keeps
    // caches from serving one origin's reply to another.
    if (!origin.empty() && allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Vary", "Origin");
    }
  });
  server.on_error([](http::Response& res) {
    // Errors raised by the HTTP layer itself, such as an unknown route or method, still answer in
    // the API's JSON shape.
    send_json(res, res.status, {{"detail", status_text(res.status)}});
  });

  server.route(
      "GET", "/healthz",
      [](const http::Request&, http::Response& res) {
        // Needs no user and no store, so it only tells whether the server answers.
        send_json(res, 200, {{"ok", true}});
      },
      http::Run::kInline);
  auth_routes();
  signin_routes();
  web_signin_routes();
  prep_routes();
  live_routes();
  call_routes();
  // Last, so no file or page of the web app can stand in for an API route.
  server.route(
      "GET", "(/.*)",
      [this](const http::Request& req, http::Response& res) {
        // A path the web app has no file or page for answers 404.
        if (!web.serve(req, res)) res.status = 404;
      },
      http::Run::kInline);
}

void ApiServer::Impl::auth_routes() {
  server.route("GET", "/auth/status", guarded([this](const http::Request&, http::Response& res) {
                 // login_required is always true; mode tells clients which sign-in provider is
                 // configured.
                 send_json(res, 200, {{"login_required", true}, {"mode", settings.auth_provider}});
               }),
               http::Run::kInline);

  server.route("GET", "/auth/me", guarded([this](const http::Request& req, http::Response& res) {
                 send_json(res, 200, user_json(require_user(req)));
               }));

  server.route("POST", "/auth/demo/login",
               guarded([this](const http::Request& req, http::Response& res) {
                 // The sign-in's refresh cookie and access token share one new session id, so
                 // ending either ends both.
                 User user = password_user(req);
                 const std::string session = random_token(16);
                 set_refresh_cookie(req, res, user, session);
                 send_json(res, 200, issue_access(user, session));
               }));

  server.route("POST", "/auth/refresh",
               guarded([this](const http::Request& req, http::Response& res) {
                 // Refresh needs only the cookie, no bearer token; a missing cookie is 401.
                 std::string token = cookie_value(req, kRefreshCookie);
                 if (token.empty()) throw unauthenticated();
                 std::string digest = secret_digest(token);
                 // token_owner checks the kind and expiry; remove_token returning false means
                 // another copy of the cookie already spent it.
                 auto owner = store.token_owner(digest, "refresh", settings.now_ms());
                 // Each refresh cookie works once, also when copies of it arrive together.
                 if (!owner || !store.remove_token(digest)) throw unauthenticated();
                 // The replacement cookie and the new access token keep the session of the spent
                 // cookie.
                 set_refresh_cookie(req, res, owner->user, owner->session);
                 send_json(res, 200, issue_access(owner->user, owner->session));
               }));

  // Either credential ends its whole session: the desktop program signs out with its bearer
  // token alone, and the refresh cookie issued beside that token must not outlive it.
  server.route(
      "POST", "/auth/logout", guarded([this](const http::Request& req, http::Response& res) {
        // Each credential sent ends its session; none sent still answers 200 and clears the
        // cookie.
        if (auto token = bearer_token(req); !token.empty()) {
          store.end_session(secret_digest(token));
        }
        if (auto token = cookie_value(req, kRefreshCookie); !token.empty()) {
          store.end_session(secret_digest(token));
        }
        // Max-Age=0 with the same name and path makes the browser drop the refresh cookie.
        res.set_header("Set-Cookie", std::string(kRefreshCookie) +
                                         "=; Path=/auth; HttpOnly; SameSite=Lax; Max-Age=0");
        send_json(res, 200, {{"ok", true}});
      }));
}

void ApiServer::Impl::signin_routes() {
  server.route(
      "GET", "/auth/authorize-url", guarded([this](const http::Request& req, http::Response& res) {
        // The desktop program asks for the sign-in page's URL; the return address must be on this
        // machine.
        std::string redirect = req.param("redirect_uri");
        if (redirect.empty()) throw HttpError{422, "redirect_uri is required"};
        if (!is_loopback_redirect(redirect)) {
          throw HttpError{422,
                          "redirect_uri must be an http address on this machine "
                          "(127.0.0.1, [::1] or localhost)"};
        }
        std::string challenge = req.param("code_challenge");
        // A present problem message refuses the link with that message as detail.
        if (auto problem = code_challenge_problem(challenge, req.param("code_challenge_method"))) {
          throw HttpError{422, *problem};
        }
        // Redirect and state are URL-encoded; the challenge goes in as given, having passed
        // code_challenge_problem.
        std::string url = public_base() + "/auth/login?redirect_uri=" + url_encode(redirect);
        if (req.has_param("state")) url += "&state=" + url_encode(req.param("state"));
        if (!challenge.empty()) url += "&code_challenge=" + challenge;
        send_json(res, 200, {{"url", url}});
      }));

  // Both forms of the sign-in page: the headers every answer carries, and a refusal of a link
  // whose return address or proof key is not one the flow can accept (true when refused).
  auto page_headers = [](http::Response& res) {
    // Form posts may go to this server and to loopback ports, the places the flow's return
    // addresses can be; styles only inline, nothing else loads.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                   "form-action 'self' http://127.0.0.1:* http://localhost:* http://[::1]:*");
    // Together with frame-ancestors 'none', keeps the sign-in page out of every frame.
    res.set_header("X-Frame-Options", "DENY");
    // No cached copy of a page that carries the state and challenge.
    res.set_header("Cache-Control", "no-store");
    // Not no-referrer: under it a browser sends "Origin: null" with the form's own post, which
    // the origin check refuses. Other origins (the code's return address) still get no referrer.
    res.set_header("Referrer-Policy", "same-origin");
  };
  // The web app's own callback is fine too: the code comes back to this server.
  auto refuse_bad_link = [this](const http::Request& req, const std::string& redirect,
                                const std::string& challenge, http::Response& res) {
    // The return address must be loopback or exactly this server's own callback; the challenge is
    // checked with no method given.
    bool ours = is_loopback_redirect(redirect) || redirect == web_callback(req);
    if (ours && !code_challenge_problem(challenge, "")) return false;
    // A refused link answers with an HTML page, not JSON, because a browser shows it.
    res.status = 400;
    res.set_content(
        render_signin_refusal("This sign-in link is not valid. Start the sign-in again from the "
                              "Norvane panel."),
        "text/html; charset=utf-8");
    return true;
  };

  server.route(
      "GET", "/auth/login",
      guarded([page_headers, refuse_bad_link](const http::Request& req, http::Response& res) {
        // Headers are set before the link check, so the refusal page carries them too.
        page_headers(res);
        std::string redirect = req.param("redirect_uri");
        std::string challenge = req.param("code_challenge");
        if (refuse_bad_link(req, redirect, challenge, res)) return;
        // The form carries redirect, state and challenge as hidden fields for the POST; username
        // and error start empty.
        res.set_content(render_signin_page({redirect, req.param("state"), challenge, "", ""}),
                        "text/html; charset=utf-8");
      }));

  server.route(
      "POST", "/auth/login",
      guarded([this, page_headers, refuse_bad_link](const http::Request& req, http::Response& res) {
        page_headers(res);
        // The POST checks the link again, since its fields come from the submitted form, not from
        // the earlier GET.
        std::string redirect = req.param("redirect_uri");
        std::string state = req.param("state");
        std::string challenge = req.param("code_challenge");
        if (refuse_bad_link(req, redirect, challenge, res)) return;
        std::string username = trim(req.param("username"));
        // Re-renders the form with the name kept and the error shown, under the given status.
        auto again = [&](int status, const std::string& error) {
          res.status = status;
          res.set_content(render_signin_page({redirect, state, challenge, username, error}),
                          "text/html; charset=utf-8");
        };
        std::optional<User> user;
        try {
          user = signed_in_user(username, req.param("password"), req.remote_addr);
        } catch (const HttpError& e) {
          // Throttled or busy attempts come back as the form with that status and Retry-After, not
          // as JSON.
          res.set_header("Retry-After", std::to_string(e.retry_after_s));
          return again(e.status, e.detail);
        }
        if (!user) return again(401, "Incorrect username or password.");
        // Only the code's digest is stored, tied to this return address and challenge and expiring
        // after code_ttl_s seconds.
        std::string code = random_token();
        store.add_signin_code(secret_digest(code), user->id, redirect, challenge,
                              settings.now_ms() + settings.code_ttl_s * 1000);
        // 303 turns the form's POST into a GET of the return address with the code and state.
        res.set_redirect(redirect_with_code(redirect, code, state), 303);
      }));

  server.route(
      "POST", "/auth/callback", guarded([this](const http::Request& req, http::Response& res) {
        json body = body_object(req);
        // The exchange step: the code and the return address it was issued for.
        std::string code = required_string(body, "code");
        std::string redirect = required_string(body, "redirect_uri");
        std::optional<std::string> verifier;
        // The verifier is optional; when the field is absent, code_verifier_accepted gets nothing
        // and decides by the stored challenge.
        if (field(body, "code_verifier")) verifier = required_string(body, "code_verifier");
        // take_signin_code looks the code up by digest, return address and expiry, and an unknown
        // or expired code gives nothing.
        auto issued = store.take_signin_code(secret_digest(code), redirect, settings.now_ms());
        if (!issued) throw HttpError{400, "Invalid or expired sign-in code"};
        // The code is spent either way: a wrong verifier cannot be tried again.
        if (!code_verifier_accepted(issued->code_challenge, verifier)) {
          throw HttpError{400, "The code_verifier does not match this sign-in"};
        }
        // A code whose user no longer exists gets the same refusal as an unknown code.
        auto user = store.user_by_id(issued->user_id);
        if (!user) throw HttpError{400, "Invalid or expired sign-in code"};
        // A new session id and an access token only; this route sets no refresh cookie.
        send_json(res, 200, issue_access(*user, random_token(16)));
      }));
}

// The web app signs in with a cookie rather than a bearer token: the password form where the
// provider is "demo", else the browser sign-in page with a proof key, both from its own origin.
void ApiServer::Impl::web_signin_routes() {
  server.route("POST", "/auth/web/login",
               guarded([this](const http::Request& req, http::Response& res) {
                 // The origin is checked before the body is read or a password tried.
                 require_same_origin(req);
                 User user = password_user(req);
                 // Sets the web cookie; the JSON reply carries only the user, never the token.
                 start_web_session(req, res, user);
                 send_json(res, 200, {{"user", user_json(user)}});
               }));

  server.route("POST", "/auth/web/logout",
               guarded([this](const http::Request& req, http::Response& res) {
                 require_same_origin(req);
                 // Ends the session of the cookie sent, if any; the reply clears the cookie either
                 // way.
                 if (auto token = session_cookie_of(req).value; !token.empty()) {
                   store.end_session(secret_digest(token));
                 }
                 res.set_header("Set-Cookie", session_cookie(req, "", 0));
                 send_json(res, 200, {{"ok", true}});
               }));

  // The state and the proof key's verifier wait in a short-lived cookie of this path only.
  server.route(
      "GET", "/auth/web/start", guarded([this](const http::Request& req, http::Response& res) {
        // The state and verifier join as "state.verifier" in the cookie; only the verifier's S256
        // challenge leaves in the URL.
        std::string state = random_token(16);
        std::string verifier = random_token(32);
        // Path=/auth/web limits the cookie to the web sign-in routes; it lives as long as a
        // sign-in code.
        res.set_header("Set-Cookie", std::string(kWebSigninCookie) + "=" + state + "." + verifier +
                                         "; Path=/auth/web; HttpOnly; SameSite=Lax; "
                                         "Max-Age=" +
                                         std::to_string(settings.code_ttl_s) + secure_flag(req));
        res.set_header("Cache-Control", "no-store");
        res.set_redirect("/auth/login?redirect_uri=" + url_encode(web_callback(req)) +
                             "&state=" + state + "&code_challenge=" + pkce_s256(verifier),
                         303);
      }));

  server.route(
      "GET", kWebCallbackPath, guarded([this](const http::Request& req, http::Response& res) {
        // The pending cookie is cleared at once, so each browser sign-in attempt can finish only
        // once, whatever the outcome.
        res.set_header("Cache-Control", "no-store");
        res.set_header("Set-Cookie", std::string(kWebSigninCookie) +
                                         "=; Path=/auth/web; HttpOnly; SameSite=Lax; Max-Age=0" +
                                         secure_flag(req));
        std::string pending = cookie_value(req, kWebSigninCookie);
        size_t dot = pending.find('.');
        std::string code = req.param("code");
        std::optional<Store::IssuedCode> issued;
        // The code is taken only when the cookie holds a dot, a code came back and the returned
        // state equals the cookie's state.
        if (dot != std::string::npos && !code.empty() &&
            same_secret(pending.substr(0, dot), req.param("state"))) {
          // Bound to web_callback, so only codes issued for this server's own callback under this
          // name are accepted.
          issued =
              store.take_signin_code(secret_digest(code), web_callback(req), settings.now_ms());
        }
        std::optional<User> user;
        // issued is set only when a dot was found, so substr(dot + 1) never runs with npos; the
        // part after the dot is the verifier.
        if (issued && code_verifier_accepted(issued->code_challenge, pending.substr(dot + 1))) {
          user = store.user_by_id(issued->user_id);
        }
        // Every failure, from a missing cookie to a wrong verifier, gives the same refusal page.
        if (!user) {
          res.status = 400;
          res.set_content(render_signin_refusal("This sign-in did not finish. Sign in again."),
                          "text/html; charset=utf-8");
          return;
        }
        // The web session starts only after the code and proof key passed.
        start_web_session(req, res, *user);
        res.set_redirect(kWebAppHome, 303);
      }));
}

void ApiServer::Impl::prep_routes() {
  server.route("GET", "/preps", guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 // Pages start at 1; page and page_size are bounded, so an offset of at most
                 // 99,999,900 goes to the store.
                 std::int64_t page = query_int(req, "page", 1, 1, 1000000);
                 std::int64_t size = query_int(req, "page_size", 50, 1, 100);
                 // Offset is (page - 1) * size, e.g. page 3 of 50 skips 100 preps.
                 auto [preps, total] = store.list_preps(u.id, (page - 1) * size, size);
                 json list = json::array();
                 for (auto& p : preps) list.push_back(prep_json(p));
                 // The list goes under "sessions", with total for the client's paging.
                 send_json(
                     res, 200,
                     {{"sessions", list}, {"total", total}, {"page", page}, {"page_size", size}});
               }));

  server.route("POST", "/preps", guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 // Any JSON value is accepted here and its shape is left to preps_from_import;
                 // InvalidInput from it becomes 422 through guarded.
                 auto preps = preps_from_import(body_json(req));
                 auto ids = store.add_preps(u.id, preps, settings.now_ms());
                 // 201 with the ids the store gave the new preps.
                 send_json(res, 201, {{"ids", ids}});
               }));

  // req.matches[1] in these handlers is the id captured by kIdPattern.
  const std::string one = std::string("/preps/") + kIdPattern;
  server.route("GET", one, guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 // Looked up with the user's id, so another user's prep answers 404 like a missing
                 // one.
                 auto p = store.prep(u.id, req.matches[1]);
                 if (!p) throw HttpError{404, "Prep not found"};
                 send_json(res, 200, prep_json(*p));
               }));

  // The whole prep, in the shape of one prep of an import.
  server.route("PUT", one, guarded([this](const http::Request& req, http::Response& res) {
                 // The body is one prep in import shape and replaces the whole prep.
                 User u = require_user(req);
                 Prep p = prep_from_json(body_object(req), "prep");
                 if (!store.update_prep(u.id, req.matches[1], p)) {
                   throw HttpError{404, "Prep not found"};
                 }
                 // The reply carries the id from the path whatever prep_from_json read.
                 p.id = req.matches[1];
                 send_json(res, 200, prep_json(p));
               }));

  server.route("DELETE", one, guarded([this](const http::Request& req, http::Response& res) {
                 // 404 covers both a missing prep and one of another user.
                 User u = require_user(req);
                 if (!store.delete_prep(u.id, req.matches[1])) {
                   throw HttpError{404, "Prep not found"};
                 }
                 send_json(res, 200, {{"ok", true}});
               }));
}

// Past calls: the list with search, one call with its transcript, rename, delete, export.
void ApiServer::Impl::call_routes() {
  server.route(
      "GET", "/calls", guarded([this](const http::Request& req, http::Response& res) {
        // Same paging rules as /preps, plus a trimmed search text.
        User u = require_user(req);
        std::int64_t page = query_int(req, "page", 1, 1, 1000000);
        std::int64_t size = query_int(req, "page_size", 50, 1, 100);
        std::string q = trim(req.param("q"));
        if (q.size() > kMaxSearchText) {
          throw HttpError{422, "q must be at most " + std::to_string(kMaxSearchText) + " bytes"};
        }
        // The store does the search; an empty q lists all of the user's calls.
        auto [calls, total] = store.list_calls(u.id, q, (page - 1) * size, size);
        json list = json::array();
        for (auto& c : calls) list.push_back(call_summary_json(c));
        send_json(res, 200,
                  {{"calls", list}, {"total", total}, {"page", page}, {"page_size", size}});
      }));

  const std::string one = std::string("/calls/") + kIdPattern;
  // The full call with its transcript, for its owner only.
  server.route("GET", one, guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 auto call = store.call(u.id, req.matches[1]);
                 if (!call) throw HttpError{404, "Call not found"};
                 send_json(res, 200, call_json(*call));
               }));

  server.route("PATCH", one, guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 json body = body_object(req);
                 // title must be present, but null or blank passes: field() reads null as absent
                 // and short_text returns nothing, so the title is cleared.
                 if (!body.contains("title")) throw HttpError{422, "title is required"};
                 auto title = short_text(body, "title", kMaxTitle);
                 if (!store.rename_call(u.id, req.matches[1], title)) {
                   throw HttpError{404, "Call not found"};
                 }
                 // The reply is the call's summary read back after the rename.
                 send_json(res, 200, call_summary_json(store.call(u.id, req.matches[1])->summary));
               }));

  server.route("DELETE", one, guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 if (!store.delete_call(u.id, req.matches[1])) {
                   throw HttpError{404, "Call not found"};
                 }
                 send_json(res, 200, {{"ok", true}});
               }));

  // Export lives under /live and is addressed by the live session's id.
  server.route("GET", std::string("/live/") + kIdPattern + "/export",
               guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 // An unknown or missing format gives nothing and a 422 listing the accepted ones.
                 auto format = export_format(req.param("format"));
                 if (!format) {
                   throw HttpError{422, "format must be markdown, text, vtt, srt or json"};
                 }
                 auto call = store.call(u.id, req.matches[1]);
                 if (!call) throw HttpError{404, "Call not found"};
                 ExportedFile file = export_call(*call, *format);
                 // Sent as an attachment with the file name export_call chose; nosniff keeps
                 // browsers to the stated content type.
                 res.set_header("Content-Disposition",
                                "attachment; filename=\"" + file.filename + "\"");
                 res.set_header("Cache-Control", "no-store");
                 res.set_header("X-Content-Type-Options", "nosniff");
                 res.set_content(std::move(file.body), file.content_type);
               }));
}

void ApiServer::Impl::live_routes() {
  server.route("GET", "/live/stt-credentials",
               guarded([this](const http::Request& req, http::Response& res) {
                 // Any signed-in user, but the key itself needs an access token.
                 User u = require_user(req);
                 if (!speech) {
                   throw HttpError{503,
                                   "The local speech service is not running on this server (turned "
                                   "off, or it failed to start: see the server's log); "
                                   "set DEEPGRAM_API_KEY for the desktop program instead."};
                 }
                 // A key goes with an access token; the web app's cookie gets none.
                 auto key = speech(u, secret_digest(bearer_token(req)));
                 // The issuer returning nothing is answered as 401.
                 if (!key) throw unauthenticated();
                 send_json(res, 200, {{"api_key", *key}});
               }));

  server.route(
      "POST", "/live/start", guarded([this](const http::Request& req, http::Response& res) {
        User u = require_user(req);
        json body = body_object(req);
        std::optional<std::string> prep_id;
        // prep_id may be a string (trimmed, blank meaning none) or an integer sent as its decimal
        // text, e.g. 42 becomes "42"; other types are 422.
        if (const json* p = field(body, "prep_id")) {
          if (p->is_string()) {
            if (!trim(p->get<std::string>()).empty()) prep_id = trim(p->get<std::string>());
          } else if (p->is_number_integer()) {
            prep_id = std::to_string(p->get<std::int64_t>());
          } else {
            throw HttpError{422, "prep_id must be a string"};
          }
        }
        // Defaults to a new session rather than resuming one.
        bool resume = optional_bool(body, "resume_existing").value_or(false);
        std::string mode = "transcription";
        if (const json* m = field(body, "mode")) {
          // Only the two modes exist; an absent mode means transcription.
          if (!m->is_string() || (*m != "transcription" && *m != "copilot")) {
            throw HttpError{422, "mode must be \"transcription\" or \"copilot\""};
          }
          mode = m->get<std::string>();
        }
        // Nothing back means the prep_id named no prep of this user.
        auto started = store.start_session(u.id, prep_id, mode, resume, settings.now_ms());
        if (!started) throw HttpError{404, "Prep not found"};
        const LiveSession& s = started->session;
        const Prep* prep = s.prep ? &*s.prep : nullptr;
        // Static empties give the references below something to bind to when the session has no
        // prep.
        static const std::vector<ProbeSection> no_plan;
        static const std::vector<AnswerNote> no_notes;
        const auto& plan = prep ? prep->probe_plan : no_plan;
        json turns = json::array();
        for (auto& t : started->turns) turns.push_back(turn_json(t));
        // A resumed call points at what it has not asked yet.
        std::vector<CopilotTurn> heard;
        // A new session has no heard turns; only a resumed one reads them back.
        if (started->resumed) heard = store.copilot_turns(s.id);
        // Worked out with force off, so the cursor is not moved; only its section and covered
        // questions reach the reply.
        Suggestion now =
            suggest({plan, prep ? prep->answers : no_notes, s.ask_cursor, heard}, false);
        json out = {
            {"live_session_id", s.id},
            {"session_mode", s.mode},
            {"prep_id", prep ? json(prep->id) : json(nullptr)},
            {"role_family", prep ? nullable(prep->role_family) : json(nullptr)},
            {"candidate_name", prep ? json(prep->candidate_name) : json(nullptr)},
            {"company_name", prep ? nullable(prep->company_name) : json(nullptr)},
            {"opener_segments", prep ? opener_segments_json(prep->opener_segments) : json::array()},
            {"probe_plan", probe_plan_json(plan)},
            {"state", session_state_json(s, now.section_idx, now.covered)},
            {"turns", turns},
            {"seeded_ask", s.mode == "copilot"
                               ? ask_json(current_ask(
                                     {plan, prep ? prep->answers : no_notes, s.ask_cursor, heard}))
                               : json(nullptr)},
            {"resumed", started->resumed}};
        send_json(res, 200, out);
      }));

  server.route(
      "POST", R"(/live/([A-Za-z0-9_-]{1,64})/turn)",
      guarded([this](const http::Request& req, http::Response& res) {
        User u = require_user(req);
        json body = body_object(req);
        TurnInput in;
        // Any role other than exactly "interviewer" counts as the candidate, e.g. "Interviewer" is
        // stored as candidate.
        in.role = required_string(body, "role") == "interviewer" ? "interviewer" : "candidate";
        in.text = trim(required_string(body, "text"));
        if (in.text.empty()) throw HttpError{422, "text must not be empty"};
        // The length limit applies to the trimmed text.
        if (in.text.size() > kMaxTurnText) throw HttpError{422, "text is too long"};
        // is_final is checked to be a boolean, but its value is not used.
        optional_bool(body, "is_final");
        // Server time is the default when the client gives no time.
        in.spoken_at_ms = settings.now_ms();
        // Must be a finite number from 0 to 1e15; it is rounded, e.g. 1234.6 becomes 1235, and 0
        // keeps the server's time.
        if (const json* t = field(body, "spoken_at_ms")) {
          if (!t->is_number() || t->get<double>() < 0 || !std::isfinite(t->get<double>()) ||
              t->get<double>() > 1e15) {
            throw HttpError{422, "spoken_at_ms must be a time in milliseconds"};
          }
          auto ms = static_cast<std::int64_t>(std::llround(t->get<double>()));
          if (ms > 0) in.spoken_at_ms = ms;
        }
        // A finite number from 0 to one hour, rounded to whole milliseconds.
        if (const json* d = field(body, "duration_ms")) {
          if (!d->is_number() || !std::isfinite(d->get<double>()) || d->get<double>() < 0 ||
              d->get<double>() > kMaxTurnDurationMs) {
            throw HttpError{422, "duration_ms must be a length in milliseconds, at most an hour"};
          }
          in.duration_ms = static_cast<std::int64_t>(std::llround(d->get<double>()));
        }
        // Optional; when sent, it must pass valid_client_turn_id.
        if (const json* id = field(body, "client_turn_id")) {
          if (!id->is_string() || !valid_client_turn_id(id->get<std::string>())) {
            throw HttpError{422,
                            "client_turn_id must be 1 to 128 visible ASCII "
                            "characters (letters, digits, punctuation)"};
          }
          in.client_turn_id = id->get<std::string>();
        }
        TurnOutcome out;
        // The store reports whether the session exists for this user and whether it is still open;
        // only kYes fills out.
        switch (store.add_turn(u.id, req.matches[1], in, settings.now_ms(), out)) {
          case Found::kNoSession:
            throw HttpError{404, "Live session not found"};
          case Found::kEnded:
            throw HttpError{409, "This live session has ended"};
          case Found::kYes:
            break;
        }
        // revised tells the client whether this post changed an existing turn rather than adding
        // one.
        json reply = turn_json(out.turn);
        reply["revised"] = out.revised;
        reply["read_aloud_newly_done"] = out.read_aloud_newly_done;
        // The store's flag for the turn is sent as nudge, with text and topic, or null.
        reply["nudge"] =
            out.flag ? json{{"text", out.flag->text}, {"topic", out.flag->topic}} : json(nullptr);
        send_json(res, 200, reply);
      }));

  server.route(
      "POST", R"(/live/([A-Za-z0-9_-]{1,64})/end)",
      guarded([this](const http::Request& req, http::Response& res) {
        User u = require_user(req);
        // Only an unknown session is an error; ending one already ended still answers 200.
        if (store.end_session(u.id, req.matches[1], settings.now_ms()) == Found::kNoSession) {
          throw HttpError{404, "Live session not found"};
        }
        send_json(res, 200, {{"ok", true}});
      }));

  // What the call covered, how the talk was split, what was flagged: for the owner only.
  server.route("GET", R"(/live/([A-Za-z0-9_-]{1,64})/report)",
               guarded([this](const http::Request& req, http::Response& res) {
                 User u = require_user(req);
                 auto call = store.call(u.id, req.matches[1]);
                 if (!call) throw HttpError{404, "Call not found"};
                 // Built from the stored call on each request and not cached.
                 res.set_header("Cache-Control", "no-store");
                 send_json(res, 200, report_json(call_report(*call)));
               }));

  server.route("GET", R"(/live/([A-Za-z0-9_-]{1,64})/suggest)",
               guarded([this](const http::Request& req, http::Response& res) {
                 stream_suggestion(req, res);
               }));
}

void ApiServer::Impl::stream_suggestion(const http::Request& req, http::Response& res) {
  // Checks run before a stream slot is taken: user, the session of that user, open, copilot mode.
  User u = require_user(req);
  std::string id = req.matches[1];
  auto s = store.session(u.id, id);
  if (!s) throw HttpError{404, "Live session not found"};
  if (!s->open) throw HttpError{409, "This live session has ended"};
  if (s->mode != "copilot") {
    throw HttpError{409, "Suggestions are only available in copilot sessions"};
  }
  // The ninth concurrent stream of one user is refused with 429 and Retry-After 1.
  auto slot = open_streams.try_take(u.id);
  if (!slot) {
    throw HttpError{429,
                    "Too many suggestion streams are open for this account; close one and try "
                    "again",
                    1};
  }
  std::string force = req.param("force");
  // Only "true" or "1" count as forced; any other value is a plain request.
  bool forced = force == "true" || force == "1";

  // The whole suggestion is worked out before anything is sent; only the pacing of its tokens
  // is left to the stream. A failure still reaches the panel as an `error` event.
  // Tokens come at a reading pace; the meta and the end go at once.
  const auto pace = std::chrono::milliseconds(std::max(0, settings.token_delay_ms));
  // Zero delay: meta, done and errors go out without waiting.
  const auto now = std::chrono::milliseconds(0);
  std::vector<http::StreamPiece> pieces;
  try {
    static const std::vector<ProbeSection> no_plan;
    static const std::vector<AnswerNote> no_notes;
    const auto& plan = s->prep ? s->prep->probe_plan : no_plan;
    const auto& notes = s->prep ? s->prep->answers : no_notes;
    // The copilot weighs the turns stored so far, read back from the store on each request.
    const auto turns = store.copilot_turns(s->id);
    // Suggestion for the session's saved cursor; forced asks the copilot to move on.
    Suggestion sg = server::suggest({plan, notes, s->ask_cursor, turns}, forced);
    // Only Next moves the copilot on: a repeated or second viewer's request changes nothing.
    if (forced && sg.ask_cursor != s->ask_cursor) {
      // Writes back only a forced request that moved the cursor, so a plain request never changes
      // the saved state.
      store.save_copilot_state(s->id, sg.section_idx, sg.ask_cursor);
    }
    // May be nothing, sent as null; window_s tells the client how many seconds the share covers.
    auto share = sg.talk.interviewer_share();
    json meta = {{"mode", sg.mode},
                 {"ask", sg.ask ? ask_json(*sg.ask) : json(nullptr)},
                 {"answer", sg.answer ? json{{"say", sg.answer->say},
                                             {"hint", sg.answer->hint},
                                             {"tone", sg.answer->tone}}
                                      : json(nullptr)},
                 {"hint", sg.hint.empty() ? json(nullptr) : json(sg.hint)},
                 {"state", session_state_json(*s, sg.section_idx, sg.covered)},
                 {"gate", sg.gate_reason ? json{{"reason", *sg.gate_reason}} : json(nullptr)},
                 {"nudge", nudge_json(sg.nudge)},
                 {"talk",
                  {{"interviewer_share", share ? json(*share) : json(nullptr)},
                   {"window_s", kTalkWindowMs / 1000}}},
                 {"buddy_status", sg.buddy_status}};
    // Meta goes first, then each token after the pace delay, then done.
    pieces.push_back({now, sse_event("meta", meta)});
    for (auto& token : stream_tokens(sg.stream_text)) {
      pieces.push_back({pace, sse_event("token", {{"field", sg.stream_field}, {"text", token}})});
    }
    pieces.push_back({now, sse_event("done", {{"mode", sg.mode}})});
  } catch (const std::exception& e) {
    spdlog::error("suggest {}: {}", s->id, e.what());
    // The message is generic; the error itself only reaches the log.
    pieces = {{now, sse_event("error", {{"message", "Suggestion failed on the server"}})}};
  }

  // The hold moves into the reply, so the user's slot is released only when the reply lets go of
  // it.
  res.hold = std::move(slot);
  res.set_header("Cache-Control", "no-cache");
  // Asks a proxy in front such as nginx not to buffer, so paced tokens arrive as sent.
  res.set_header("X-Accel-Buffering", "no");
  res.set_stream("text/event-stream", std::move(pieces));
}

// Builds the Impl, whose constructor registers every route; nothing listens until bind().
ApiServer::ApiServer(Settings settings, Store& store, SpeechKeyIssuer speech, WebFiles web_files)
    : impl_(std::make_unique<Impl>(std::move(settings), store, std::move(speech), web_files)) {}

// Stops the server and joins its thread, if start() made one.
ApiServer::~ApiServer() {
  stop();
}

int ApiServer::bind() {
  // Port 0 lets the system pick a free port; the real one is kept for public_base and returned.
  impl_->port = impl_->server.bind(impl_->settings.host, impl_->settings.port);
  return impl_->port;
}

void ApiServer::run() {
  // Serves on the calling thread until stop(); bind() must have been called.
  impl_->server.run();
}

int ApiServer::start() {
  // Binding on the caller's thread means the port is known, and a bind error is thrown here,
  // before the thread starts.
  int port = bind();
  impl_->thread = std::thread([this] { run(); });
  return port;
}

void ApiServer::stop() {
  // Stops the server first so run() returns, then joins; the joinable check makes a second stop
  // skip the join.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ApiServer::base_url() const {
  // The address clients should use, from public_url or the bound host and port.
  return impl_->public_base();
}

}  // namespace norvane::server
