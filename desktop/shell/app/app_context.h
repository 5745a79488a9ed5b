#pragma once
// The embedded context the shell runs with: the program's identity, the page it opens and the
// front-end files it serves.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/embedded_assets.h"
#include "common/result.h"

namespace norvane {

struct AppIdentity {
  std::string product_name = "Norvane";  // also the window title
  std::string version = "0.1.0";
  std::string bundle_id = "com.norvane.app";
};

struct AppContext {
  AppIdentity identity;
  std::string start_url;                  // what the "overlay" window opens
  std::optional<std::string> dev_origin;  // the development server, in a development build
  std::unordered_map<std::string_view, const EmbeddedFile*> files;  // by path
};

// Fails when the front-end files lack the page the window opens (unless a development server
// serves it).
Result<AppContext> build_app_context(std::span<const EmbeddedFile> files,
                                     std::optional<std::string> dev_server_url);

// The file served for a path under norvane://localhost ("/" is "/index.html"; a path whose last
// segment has no extension is a route of the page and gets "/index.html"). Null when none.
const EmbeddedFile* find_served_file(const AppContext& ctx, std::string_view path);

}  // namespace norvane
