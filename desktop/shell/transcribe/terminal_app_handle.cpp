/*
 * Sends both the window and the app event paths through one printer that wraps each event as a
 * JSON line, writes it under a mutex and flushes it, and turns an exit request into a SIGTERM sent
 * to this process.
 */
#include "transcribe/terminal_app_handle.h"

#include <signal.h>
#include <unistd.h>

namespace norvane {

bool TerminalAppHandle::emit_via_window(std::string_view event,
                                        const nlohmann::ordered_json& payload) {
  return print(event, payload);
}

bool TerminalAppHandle::emit_via_app(std::string_view event,
                                     const nlohmann::ordered_json& payload) {
  return print(event, payload);
}

void TerminalAppHandle::exit(int) {
  // Ends like a Ctrl-C: capture stops and the streams flush.
  ::kill(::getpid(), SIGTERM);
}

bool TerminalAppHandle::print(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json line;
  line["event"] = event;
  line["payload"] = payload;
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, so one bad byte
  // in a transcript never loses the whole line.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu_);
  const bool ok = std::fwrite(text.data(), 1, text.size(), out_) == text.size();
  return std::fflush(out_) == 0 && ok;
}

}  // namespace norvane
