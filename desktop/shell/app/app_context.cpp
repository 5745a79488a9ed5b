/*
 * Builds the shell's start state from the embedded front-end files and maps request paths to those
 * files.
 */
#include "app/app_context.h"

#include "app/web_policy.h"

namespace norvane {

Result<AppContext> build_app_context(std::span<const EmbeddedFile> files,
                                     std::optional<std::string> dev_server_url) {
  AppContext ctx;
  // Keys and values point into `files`, so those entries must outlive the context.
  for (const auto& f : files) ctx.files.emplace(f.path, &f);
  // A development server serves its own page, so no index.html is required.
  if (dev_server_url) {
    ctx.start_url = *dev_server_url;
    ctx.dev_origin = origin_of(*dev_server_url);
    return ctx;
  }
  if (!ctx.files.contains("/index.html")) return Error{"the embedded front-end has no index.html"};
  ctx.start_url = std::string(kAppOrigin) + "/index.html?shell=overlay";
  return ctx;
}

const EmbeddedFile* find_served_file(const AppContext& ctx, std::string_view path) {
  // Query and fragment are dropped first: "/app?x=1#y" looks up "/app".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  if (auto it = ctx.files.find(path); it != ctx.files.end()) return it->second;
  const auto last = path.substr(path.rfind('/') + 1);
  // "/settings" gets index.html, while "/missing.js" gets null.
  if (last.find('.') == std::string_view::npos) {
    if (auto it = ctx.files.find("/index.html"); it != ctx.files.end()) return it->second;
  }
  return nullptr;
}

}  // namespace norvane
