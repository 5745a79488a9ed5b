/*
 * Opens an address with the desktop's default handler for its scheme, from a launch context that
 * unsets the program's own environment variables.
 */
#include "auth/browser.h"

#include <gio/gio.h>

#include "common/own_environment.h"

namespace norvane {

Status DesktopBrowserOpener::open(const std::string& url) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : own_environment_names())
    g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (!opened) {
    // The message is copied before the GError is freed.
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return Error{std::move(message)};
  }
  return ok_status();
}

}  // namespace norvane
