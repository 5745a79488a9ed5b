#include "auth/browser.h"

#include <gio/gio.h>

namespace norvane {

Status DesktopBrowserOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return Error{std::move(message)};
  }
  return ok_status();
}

}  // namespace norvane
