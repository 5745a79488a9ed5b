#pragma once
// Opening an address in the user's default browser, behind an interface so tests can play the
// browser themselves.

#include <string>

#include "common/result.h"

namespace norvane {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Hands `url` to the browser and returns without waiting for it; the error is the system's
  // description.
  virtual Status open(const std::string& url) = 0;
};

// The desktop's handler for the address's scheme (g_app_info_launch_default_for_uri).
class DesktopBrowserOpener final : public BrowserOpener {
 public:
  Status open(const std::string& url) override;
};

}  // namespace norvane
