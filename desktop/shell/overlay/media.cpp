#include "overlay/panel.h"

#include <spdlog/spdlog.h>

namespace norvane::overlay {

void request_media_permissions() {}

}  // namespace norvane::overlay
