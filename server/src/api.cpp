#include "api.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "copilot.h"
#include "crypto.h"
#include "signin.h"
#include "text.h"

namespace norvane::server {
namespace {

using nlohmann::json;

constexpr const char* kPanelOrigin = "norvane://localhost";
constexpr const char* kDevOrigin = "http://localhost:5173";
constexpr const char* kRefreshCookie = "norvane_refresh";
constexpr size_t kMaxTurnText = 20000;

// A refusal with the status and the `detail` text the client shows.
struct HttpError {
  int status;
  std::string detail;
};

HttpError unauthenticated() {
  return {401, "Not authenticated"};
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

json user_json(const User& u) {
  return {{"id", u.id},
          {"username", u.username},
          {"email", u.email},
          {"first_name", u.first_name},
          {"last_name", u.last_name}};
}

json nullable(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

json ask_json(const Ask& a) {
  return {
      {"question", a.question}, {"intent", a.intent},         {"hint", a.hint},
      {"delivery", a.delivery}, {"section_id", a.section_id}, {"section_label", a.section_label},
      {"kind", a.kind}};
}

json turn_json(const StoredTurn& t) {
  return {{"id", t.id},
          {"seq", t.seq},
          {"role", t.role},
          {"text", t.text},
          {"spoken_at_ms", t.spoken_at_ms}};
}

json session_state_json(const LiveSession& s) {
  return {{"session_mode", s.mode},
          {"read_aloud_done", s.read_aloud_done},
          {"section_idx", s.section_idx}};
}

// Request bodies: a JSON object, or a 400/422 that says what is wrong.
json body_object(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded()) throw HttpError{400, "Request body is not valid JSON"};
  if (!j.is_object()) throw HttpError{422, "Request body must be a JSON object"};
  return j;
}

const json* field(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

std::string required_string(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v) throw HttpError{422, std::string(key) + " is required"};
  if (!v->is_string()) throw HttpError{422, std::string(key) + " must be a string"};
  return v->get<std::string>();
}

std::optional<bool> optional_bool(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw HttpError{422, std::string(key) + " must be true or false"};
  return v->get<bool>();
}

std::int64_t query_int(const httplib::Request& req, const char* key, std::int64_t fallback,
                       std::int64_t lo, std::int64_t hi) {
  if (!req.has_param(key)) return fallback;
  auto n = parse_whole_number(req.get_param_value(key), lo, hi);
  if (!n) {
    throw HttpError{422, std::string(key) + " must be a whole number from " + std::to_string(lo) +
                             " to " + std::to_string(hi)};
  }
  return *n;
}

std::string bearer_token(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return "";
  return trim(std::string_view(h).substr(prefix.size()));
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
  std::string all = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string part = trim(std::string_view(all).substr(pos, end - pos));
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return "";
}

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
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    default:
      return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

std::string sse_event(const char* name, const json& data) {
  return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

struct ApiServer::Impl {
  Settings settings;
  Store& store;
  SpeechKeyIssuer speech;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  // Verified against when the user name is unknown, so both refusals cost the same time.
  std::once_flag dummy_once;
  std::string dummy_hash;

  Impl(Settings s, Store& st, SpeechKeyIssuer sp)
      : settings(std::move(s)), store(st), speech(std::move(sp)) {
    routes();
  }

  bool allowed_origin(const std::string& origin) const {
    return origin == kPanelOrigin || (settings.dev_origin && origin == kDevOrigin);
  }

  // The sign-in page posts its form to itself: its own origin is fine there.
  static bool own_origin(const httplib::Request& req, const std::string& origin) {
    return origin == "http://" + req.get_header_value("Host");
  }

  std::string public_base() const {
    std::string host = settings.host;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port);
  }

  // Runs a handler and turns its refusals and failures into JSON errors with `detail`.
  template <typename F>
  httplib::Server::Handler guarded(F f) {
    return [this, f](const httplib::Request& req, httplib::Response& res) {
      try {
        f(req, res);
      } catch (const HttpError& e) {
        send_json(res, e.status, {{"detail", e.detail}});
      } catch (const InvalidInput& e) {
        send_json(res, 422, {{"detail", e.what()}});
      } catch (const std::exception& e) {
        spdlog::error("{} {}: {}", req.method, req.path, e.what());
        send_json(res, 500, {{"detail", "Internal server error"}});
      }
    };
  }

  User require_user(const httplib::Request& req) {
    std::string token = bearer_token(req);
    if (token.empty()) throw unauthenticated();
    auto u = store.user_for_token(secret_digest(token), "access", settings.now_ms());
    if (!u) throw unauthenticated();
    return *u;
  }

  // Every sign-in starts a session; a refresh stays in the session of its cookie.
  json issue_access(const User& u, const std::string& session) {
    std::string token = random_token();
    std::int64_t now = settings.now_ms();
    store.add_token(secret_digest(token), u.id, "access", now + settings.token_ttl_s * 1000, now,
                    session);
    return {{"access_token", token},
            {"token_type", "bearer"},
            {"expires_in", settings.token_ttl_s},
            {"user", user_json(u)}};
  }

  void set_refresh_cookie(httplib::Response& res, const User& u, const std::string& session) {
    std::string token = random_token();
    std::int64_t now = settings.now_ms();
    store.add_token(secret_digest(token), u.id, "refresh", now + settings.refresh_ttl_s * 1000, now,
                    session);
    res.set_header("Set-Cookie", std::string(kRefreshCookie) + "=" + token +
                                     "; Path=/auth; HttpOnly; SameSite=Lax; Max-Age=" +
                                     std::to_string(settings.refresh_ttl_s));
  }

  std::optional<User> check_password(const std::string& username, const std::string& password) {
    auto found = store.user_with_hash(username);
    if (!found) {
      std::call_once(dummy_once, [this] { dummy_hash = hash_password(random_token()); });
      verify_password(dummy_hash, password);
      return std::nullopt;
    }
    if (!verify_password(found->second, password)) return std::nullopt;
    return found->first;
  }

  void routes();
  void auth_routes();
  void signin_routes();
  void prep_routes();
  void live_routes();
  void stream_suggestion(const httplib::Request& req, httplib::Response& res);
};

void ApiServer::Impl::routes() {
  http.new_task_queue = [n = settings.threads] {
    return new httplib::ThreadPool(static_cast<size_t>(n));
  };
  http.set_payload_max_length(1 << 20);
  // Headers and body go out in separate writes; without this Nagle holds the body back until
  // the client's delayed ACK, about 40 ms on every reply.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);

  // Origins: the panel's (and the development server's), answered with credentials; a request
  // that names any other origin is refused before it reaches a handler.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    bool cors = !origin.empty() && allowed_origin(origin);
    if (!origin.empty() && !cors && !(req.path == "/auth/login" && own_origin(req, origin))) {
      send_json(res, 403, {{"detail", "Origin not allowed"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "OPTIONS") {
      res.status = 204;
      if (cors) {
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Vary", "Origin");
    }
  });
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_json(res, res.status, {{"detail", status_text(res.status)}});
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        spdlog::error("{} {}: unhandled exception", req.method, req.path);
        send_json(res, 500, {{"detail", "Internal server error"}});
      });
  // Paths only: queries may carry sign-in parameters.
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    spdlog::debug("{} {} {}", req.method, req.path, res.status);
  });

  http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"ok", true}});
  });
  auth_routes();
  signin_routes();
  prep_routes();
  live_routes();
}

void ApiServer::Impl::auth_routes() {
  http.Get("/auth/status", guarded([this](const httplib::Request&, httplib::Response& res) {
             send_json(res, 200, {{"login_required", true}, {"mode", settings.auth_provider}});
           }));

  http.Get("/auth/me", guarded([this](const httplib::Request& req, httplib::Response& res) {
             send_json(res, 200, user_json(require_user(req)));
           }));

  http.Post("/auth/demo/login",
            guarded([this](const httplib::Request& req, httplib::Response& res) {
              if (settings.auth_provider != "demo") {
                throw HttpError{403, "Password sign-in is turned off; use the browser sign-in"};
              }
              json body = body_object(req);
              std::string username = trim(required_string(body, "username"));
              std::string password = required_string(body, "password");
              if (username.empty() || password.empty()) {
                throw HttpError{422, "username and password are required"};
              }
              auto user = check_password(username, password);
              if (!user) throw HttpError{401, "Invalid username or password"};
              const std::string session = random_token(16);
              set_refresh_cookie(res, *user, session);
              send_json(res, 200, issue_access(*user, session));
            }));

  http.Post("/auth/refresh", guarded([this](const httplib::Request& req, httplib::Response& res) {
              std::string token = cookie_value(req, kRefreshCookie);
              if (token.empty()) throw unauthenticated();
              std::string digest = secret_digest(token);
              auto owner = store.token_owner(digest, "refresh", settings.now_ms());
              if (!owner) throw unauthenticated();
              store.remove_token(digest);  // each refresh cookie works once
              set_refresh_cookie(res, owner->user, owner->session);
              send_json(res, 200, issue_access(owner->user, owner->session));
            }));

  // Either credential ends its whole session: the desktop program signs out with its bearer
  // token alone, and the refresh cookie issued beside that token must not outlive it.
  http.Post("/auth/logout", guarded([this](const httplib::Request& req, httplib::Response& res) {
              if (auto token = bearer_token(req); !token.empty()) {
                store.end_session(secret_digest(token));
              }
              if (auto token = cookie_value(req, kRefreshCookie); !token.empty()) {
                store.end_session(secret_digest(token));
              }
              res.set_header("Set-Cookie", std::string(kRefreshCookie) +
                                               "=; Path=/auth; HttpOnly; SameSite=Lax; Max-Age=0");
              send_json(res, 200, {{"ok", true}});
            }));
}

void ApiServer::Impl::signin_routes() {
  http.Get("/auth/authorize-url",
           guarded([this](const httplib::Request& req, httplib::Response& res) {
             std::string redirect = req.get_param_value("redirect_uri");
             if (redirect.empty()) throw HttpError{422, "redirect_uri is required"};
             if (!is_loopback_redirect(redirect)) {
               throw HttpError{422,
                               "redirect_uri must be an http address on this machine "
                               "(127.0.0.1, [::1] or localhost)"};
             }
             std::string url = public_base() + "/auth/login?redirect_uri=" + url_encode(redirect);
             if (req.has_param("state"))
               url += "&state=" + url_encode(req.get_param_value("state"));
             send_json(res, 200, {{"url", url}});
           }));

  auto page_headers = [](httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                   "form-action 'self' http://127.0.0.1:* http://localhost:* http://[::1]:*");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
  };
  const char* refused =
      "This sign-in link is not valid. Start the sign-in again from the Norvane panel.";

  http.Get("/auth/login",
           guarded([page_headers, refused](const httplib::Request& req, httplib::Response& res) {
             page_headers(res);
             std::string redirect = req.get_param_value("redirect_uri");
             if (!is_loopback_redirect(redirect)) {
               res.status = 400;
               res.set_content(render_signin_refusal(refused), "text/html; charset=utf-8");
               return;
             }
             res.set_content(render_signin_page({redirect, req.get_param_value("state"), "", ""}),
                             "text/html; charset=utf-8");
           }));

  http.Post(
      "/auth/login",
      guarded([this, page_headers, refused](const httplib::Request& req, httplib::Response& res) {
        page_headers(res);
        std::string redirect = req.get_param_value("redirect_uri");
        std::string state = req.get_param_value("state");
        if (!is_loopback_redirect(redirect)) {
          res.status = 400;
          res.set_content(render_signin_refusal(refused), "text/html; charset=utf-8");
          return;
        }
        std::string username = trim(req.get_param_value("username"));
        auto user = check_password(username, req.get_param_value("password"));
        if (!user) {
          res.status = 401;
          res.set_content(
              render_signin_page({redirect, state, username, "Incorrect username or password."}),
              "text/html; charset=utf-8");
          return;
        }
        std::string code = random_token();
        store.add_signin_code(secret_digest(code), user->id, redirect,
                              settings.now_ms() + settings.code_ttl_s * 1000);
        res.set_redirect(redirect_with_code(redirect, code, state), 303);
      }));

  http.Post("/auth/callback", guarded([this](const httplib::Request& req, httplib::Response& res) {
              json body = body_object(req);
              std::string code = required_string(body, "code");
              std::string redirect = required_string(body, "redirect_uri");
              auto user_id =
                  store.take_signin_code(secret_digest(code), redirect, settings.now_ms());
              if (!user_id) throw HttpError{400, "Invalid or expired sign-in code"};
              auto user = store.user_by_id(*user_id);
              if (!user) throw HttpError{400, "Invalid or expired sign-in code"};
              send_json(res, 200, issue_access(*user, random_token(16)));
            }));
}

void ApiServer::Impl::prep_routes() {
  http.Get("/preps", guarded([this](const httplib::Request& req, httplib::Response& res) {
             User u = require_user(req);
             std::int64_t page = query_int(req, "page", 1, 1, 1000000);
             std::int64_t size = query_int(req, "page_size", 50, 1, 100);
             auto [preps, total] = store.list_preps(u.id, (page - 1) * size, size);
             json list = json::array();
             for (auto& p : preps) {
               list.push_back({{"id", p.id},
                               {"candidate_name", p.candidate_name},
                               {"role_family", nullable(p.role_family)},
                               {"company_name", nullable(p.company_name)},
                               {"stage", nullable(p.stage)},
                               {"prep_status", p.prep_status},
                               {"status", p.prep_status},
                               {"opener_segments", opener_segments_json(p.opener_segments)},
                               {"probe_plan", probe_plan_json(p.probe_plan)}});
             }
             send_json(res, 200,
                       {{"sessions", list}, {"total", total}, {"page", page}, {"page_size", size}});
           }));

  http.Post("/preps", guarded([this](const httplib::Request& req, httplib::Response& res) {
              User u = require_user(req);
              json body = json::parse(req.body, nullptr, false);
              if (body.is_discarded()) throw HttpError{400, "Request body is not valid JSON"};
              auto preps = preps_from_import(body);
              auto ids = store.add_preps(u.id, preps, settings.now_ms());
              send_json(res, 201, {{"ids", ids}});
            }));
}

void ApiServer::Impl::live_routes() {
  http.Get("/live/stt-credentials",
           guarded([this](const httplib::Request& req, httplib::Response& res) {
             User u = require_user(req);
             std::optional<std::string> key = speech ? speech(u) : std::nullopt;
             if (!key) {
               throw HttpError{503,
                               "The local speech service is not running on this server (turned "
                               "off, or it failed to start: see the server's log); "
                               "set DEEPGRAM_API_KEY for the desktop program instead."};
             }
             send_json(res, 200, {{"api_key", *key}});
           }));

  http.Post("/live/start", guarded([this](const httplib::Request& req, httplib::Response& res) {
              User u = require_user(req);
              json body = body_object(req);
              std::optional<std::string> prep_id;
              if (const json* p = field(body, "prep_id")) {
                if (p->is_string()) {
                  if (!trim(p->get<std::string>()).empty()) prep_id = trim(p->get<std::string>());
                } else if (p->is_number_integer()) {
                  prep_id = std::to_string(p->get<std::int64_t>());
                } else {
                  throw HttpError{422, "prep_id must be a string"};
                }
              }
              bool resume = optional_bool(body, "resume_existing").value_or(false);
              std::string mode = "transcription";
              if (const json* m = field(body, "mode")) {
                if (!m->is_string() || (*m != "transcription" && *m != "copilot")) {
                  throw HttpError{422, "mode must be \"transcription\" or \"copilot\""};
                }
                mode = m->get<std::string>();
              }
              auto started = store.start_session(u.id, prep_id, mode, resume, settings.now_ms());
              if (!started) throw HttpError{404, "Prep not found"};
              const LiveSession& s = started->session;
              const Prep* prep = s.prep ? &*s.prep : nullptr;
              static const std::vector<ProbeSection> no_plan;
              const auto& plan = prep ? prep->probe_plan : no_plan;
              json turns = json::array();
              for (auto& t : started->turns) turns.push_back(turn_json(t));
              json out = {{"live_session_id", s.id},
                          {"session_mode", s.mode},
                          {"prep_id", prep ? json(prep->id) : json(nullptr)},
                          {"role_family", prep ? nullable(prep->role_family) : json(nullptr)},
                          {"candidate_name", prep ? json(prep->candidate_name) : json(nullptr)},
                          {"company_name", prep ? nullable(prep->company_name) : json(nullptr)},
                          {"opener_segments",
                           prep ? opener_segments_json(prep->opener_segments) : json::array()},
                          {"probe_plan", probe_plan_json(plan)},
                          {"state", session_state_json(s)},
                          {"turns", turns},
                          {"seeded_ask", s.mode == "copilot" ? ask_json(ask_at(plan, s.ask_cursor))
                                                             : json(nullptr)},
                          {"resumed", started->resumed}};
              send_json(res, 200, out);
            }));

  http.Post(R"(/live/([A-Za-z0-9_-]{1,64})/turn)",
            guarded([this](const httplib::Request& req, httplib::Response& res) {
              User u = require_user(req);
              json body = body_object(req);
              TurnInput in;
              in.role =
                  required_string(body, "role") == "interviewer" ? "interviewer" : "candidate";
              in.text = trim(required_string(body, "text"));
              if (in.text.empty()) throw HttpError{422, "text must not be empty"};
              if (in.text.size() > kMaxTurnText) throw HttpError{422, "text is too long"};
              optional_bool(body, "is_final");
              in.spoken_at_ms = settings.now_ms();
              if (const json* t = field(body, "spoken_at_ms")) {
                if (!t->is_number() || t->get<double>() < 0 || !std::isfinite(t->get<double>()) ||
                    t->get<double>() > 1e15) {
                  throw HttpError{422, "spoken_at_ms must be a time in milliseconds"};
                }
                auto ms = static_cast<std::int64_t>(std::llround(t->get<double>()));
                if (ms > 0) in.spoken_at_ms = ms;
              }
              TurnOutcome out;
              switch (store.add_turn(u.id, req.matches[1], in, settings.now_ms(), out)) {
                case Found::kNoSession:
                  throw HttpError{404, "Live session not found"};
                case Found::kEnded:
                  throw HttpError{409, "This live session has ended"};
                case Found::kYes:
                  break;
              }
              json reply = turn_json(out.turn);
              reply["revised"] = out.revised;
              reply["read_aloud_newly_done"] = out.read_aloud_newly_done;
              send_json(res, 200, reply);
            }));

  http.Post(R"(/live/([A-Za-z0-9_-]{1,64})/end)",
            guarded([this](const httplib::Request& req, httplib::Response& res) {
              User u = require_user(req);
              if (store.end_session(u.id, req.matches[1], settings.now_ms()) == Found::kNoSession) {
                throw HttpError{404, "Live session not found"};
              }
              send_json(res, 200, {{"ok", true}});
            }));

  http.Get(R"(/live/([A-Za-z0-9_-]{1,64})/suggest)",
           guarded([this](const httplib::Request& req, httplib::Response& res) {
             stream_suggestion(req, res);
           }));
}

void ApiServer::Impl::stream_suggestion(const httplib::Request& req, httplib::Response& res) {
  User u = require_user(req);
  std::string id = req.matches[1];
  auto s = store.session(u.id, id);
  if (!s) throw HttpError{404, "Live session not found"};
  if (!s->open) throw HttpError{409, "This live session has ended"};
  if (s->mode != "copilot") {
    throw HttpError{409, "Suggestions are only available in copilot sessions"};
  }
  std::string force = req.get_param_value("force");
  bool forced = force == "true" || force == "1";

  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  // The suggestion is worked out inside the stream, so a failure there still reaches the
  // panel as an `error` event after the headers went out.
  res.set_chunked_content_provider("text/event-stream", [this, session = std::move(*s), forced](
                                                            size_t, httplib::DataSink& sink) {
    auto write = [&](const std::string& chunk) { return sink.write(chunk.data(), chunk.size()); };
    try {
      static const std::vector<ProbeSection> no_plan;
      const auto& plan = session.prep ? session.prep->probe_plan : no_plan;
      std::vector<CopilotTurn> recent;
      for (auto& t : store.recent_turns(session.id, 6)) recent.push_back({t.role, t.text});
      Suggestion sg =
          server::suggest(plan, {session.section_idx, session.ask_cursor}, recent, forced);
      if (sg.next.ask_cursor != session.ask_cursor || sg.next.section_idx != session.section_idx) {
        store.save_copilot_state(session.id, sg.next.section_idx, sg.next.ask_cursor);
      }
      LiveSession after = session;
      after.section_idx = sg.next.section_idx;
      json meta = {{"mode", sg.mode},
                   {"ask", sg.ask ? ask_json(*sg.ask) : json(nullptr)},
                   {"answer", sg.answer ? json{{"say", sg.answer->say},
                                               {"hint", sg.answer->hint},
                                               {"tone", sg.answer->tone}}
                                        : json(nullptr)},
                   {"hint", sg.hint.empty() ? json(nullptr) : json(sg.hint)},
                   {"state", session_state_json(after)},
                   {"gate", sg.gate_reason ? json{{"reason", *sg.gate_reason}} : json(nullptr)},
                   {"nudge", sg.nudge ? json{{"text", *sg.nudge}} : json(nullptr)},
                   {"buddy_status", sg.buddy_status}};
      if (!write(sse_event("meta", meta))) return false;
      for (auto& token : stream_tokens(sg.stream_text)) {
        if (settings.token_delay_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(settings.token_delay_ms));
        }
        if (!write(sse_event("token", {{"field", sg.stream_field}, {"text", token}}))) {
          return false;
        }
      }
      write(sse_event("done", {{"mode", sg.mode}}));
    } catch (const std::exception& e) {
      spdlog::error("suggest {}: {}", session.id, e.what());
      write(sse_event("error", {{"message", "Suggestion failed on the server"}}));
    }
    sink.done();
    return true;
  });
}

ApiServer::ApiServer(Settings settings, Store& store, SpeechKeyIssuer speech)
    : impl_(std::make_unique<Impl>(std::move(settings), store, std::move(speech))) {}

ApiServer::~ApiServer() {
  stop();
}

int ApiServer::bind() {
  auto& s = impl_->settings;
  int port = s.port == 0 ? impl_->http.bind_to_any_port(s.host)
                         : (impl_->http.bind_to_port(s.host, s.port) ? s.port : -1);
  if (port <= 0) {
    throw std::runtime_error("could not listen on " + s.host + ":" + std::to_string(s.port));
  }
  impl_->port = port;
  return port;
}

void ApiServer::run() {
  impl_->http.listen_after_bind();
}

int ApiServer::start() {
  int port = bind();
  impl_->thread = std::thread([this] { run(); });
  // stop() does nothing until the accept loop runs, so wait for it (a few microseconds).
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void ApiServer::stop() {
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ApiServer::base_url() const {
  return impl_->public_base();
}

}  // namespace norvane::server
