#include "common/logging.h"

#include "common/private_dir.h"

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace norvane {

std::filesystem::path default_log_file() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    base = "/tmp";
  }
  return base / "com.norvane.app" / "logs" / "Norvane.log";
}

Status install_logging(const std::filesystem::path& file) {
  // The log tells when calls ran and what failed: for this user only, old files included.
  if (auto s = make_private_dir(file.parent_path()); !s) return s;
  if (auto s = make_private_file(file); !s) return s;
  try {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto to_file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
    auto logger =
        std::make_shared<spdlog::logger>("norvane", spdlog::sinks_init_list{out, to_file});
    logger->set_level(spdlog::level::info);
    // Records reach the file at once, so a crash or a test reading the file loses nothing.
    logger->flush_on(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    spdlog::set_default_logger(std::move(logger));
    return ok_status();
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace norvane
