/*
 * Serves the embedded web app files from memory. The constructor indexes them by path and
 * remembers the app page, find falls back to that page for app routes that name no file, and serve
 * writes cache and security headers, answering a matching If-None-Match with 304 and otherwise
 * sending the bytes with their type.
 */
#include "web_app.h"

namespace norvane::server {

const char* const kWebAppPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

namespace {

constexpr std::string_view kPagePath = "/app.html";

bool is_text(std::string_view mime) {
  return mime.starts_with("text/") || mime == "image/svg+xml" || mime == "application/json";
}

}  // namespace

bool is_app_route(std::string_view path) {
  return path == "/" || path == "/app" || path.starts_with("/app/");
}

WebApp::WebApp(WebFiles files) {
  for (const EmbeddedFile& f : files) {
    by_path_.emplace(f.path, &f);
    if (f.path == kPagePath) page_ = &f;
  }
}

const EmbeddedFile* WebApp::find(std::string_view path) const {
  if (auto it = by_path_.find(path); it != by_path_.end()) return it->second;
  // App routes such as /app/calls/7 get the page; it stays null when no embedded file has the
  // /app.html path, and those routes are then not served.
  return is_app_route(path) ? page_ : nullptr;
}

bool WebApp::serve(const http::Request& req, http::Response& res) const {
  const EmbeddedFile* f = find(req.path);
  if (!f) return false;
  const std::string etag = "\"" + std::string(f->etag) + "\"";
  res.set_header("ETag", etag);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  if (f == page_) {
    res.set_header("Content-Security-Policy", kWebAppPolicy);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cache-Control", "no-cache");
  } else if (f->path.starts_with("/assets/")) {
    // Vite names these after their content.
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    res.set_header("Cache-Control", "no-cache");
  }
  // The 304 goes out with the ETag and cache headers already set above, but without a body.
  if (req.header("If-None-Match") == etag) {
    res.status = 304;
    return true;
  }
  std::string type(f->mime);
  // Only text-like types get a charset parameter.
  if (is_text(f->mime)) type += "; charset=utf-8";
  res.status = 200;
  res.set_content(std::string(reinterpret_cast<const char*>(f->data), f->size), type);
  return true;
}

}  // namespace norvane::server
