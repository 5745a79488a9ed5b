#pragma once
// Logging of the desktop program: records of level info and above, from every module, to
// standard output and to the log file.

#include <filesystem>

#include "common/result.h"

namespace norvane {

// $XDG_STATE_HOME/com.norvane.app/logs/Norvane.log ($XDG_STATE_HOME defaults to
// ~/.local/state).
std::filesystem::path default_log_file();

// Makes spdlog's default logger write to stdout and to `file` (folders created as needed). The
// file's folder is made 0700 and the file 0600, also when they exist; a folder or file that is
// not this user's, or a link in their place, fails.
Status install_logging(const std::filesystem::path& file);

}  // namespace norvane
