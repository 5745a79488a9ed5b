#pragma once
// The HTTP API of norvane-server: sign-in, preps, live sessions, suggestions.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings.h"
#include "store.h"
#include "web_app.h"

namespace norvane::server {

// The seam for the local speech service: given the signed-in user and the digest of the access
// token the request came with, a key the service accepts for that sign-in, or nothing when that
// token signs nobody in (401). No issuer: no such service runs (503).
using SpeechKeyIssuer =
    std::function<std::optional<std::string>(const User&, const std::string& access_digest)>;

class ApiServer {
 public:
  // `web_files`: the web app served at "/" (none: only the API answers).
  ApiServer(Settings settings, Store& store, SpeechKeyIssuer speech = nullptr,
            WebFiles web_files = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the listening socket; returns the port (the chosen one when the setting is 0).
  // Throws std::runtime_error when the address cannot be bound.
  int bind();
  // Serves until stop(); call after bind().
  void run();
  // bind() and run() on a background thread (tests, the load driver).
  int start();
  void stop();
  std::string base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::server
