/*
 * Builds the JavaScript the shell exchanges with its page: a user script that installs
 * window.__NORVANE__, a parser for the JSON text the page posts to the WebKit handler, and scripts
 * that settle an invocation or deliver an event. invoke keeps each promise under a new id and
 * posts it. answer_script settles the promise under that id, and event_script reaches every
 * listener of a name. Values from the native side enter the scripts through js_value.
 */
#include "app/bridge_message.h"

#include <fmt/format.h>

namespace norvane {

namespace {

// JSON text that is also a safe JavaScript expression: every non-ASCII character escaped, so
// U+2028 and friends cannot end a line in the evaluated script.
std::string js_value(const nlohmann::ordered_json& value) {
  // Compact output with ensure_ascii on; invalid UTF-8 in strings is replaced rather than thrown
  // on.
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Returns early when the bridge already exists or the handler is missing. A throwing postMessage
// rejects at once and drops the pending id, and __answer ignores ids it does not hold. __answer
// and __event are defined through defineProperty, so they are not enumerable. listen resolves to a
// function that removes the listener.
constexpr char kScript[] = R"JS((() => {
  if (window.__NORVANE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.%HANDLER%) return;
  const handler = window.webkit.messageHandlers.%HANDLER%;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const bridge = {
    platform: "linux",
    capabilities: Object.freeze({ screenShareHiding: %HIDING% }),
    windowLabel: "overlay",
    version: %VERSION%,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post({ id, cmd: String(cmd), args: args === undefined ? {} : args,
                 origin: window.location.origin });
        } catch (e) {
          pending.delete(id);
          reject(String(e && e.message ? e.message : e));
        }
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (e) => handler(e);
      listeners.get(name).add(entry);
      return Promise.resolve(() => { listeners.get(name).delete(entry); });
    },
  };
  Object.defineProperty(bridge, "__answer", { value(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  } });
  Object.defineProperty(bridge, "__event", { value(event, payload) {
    for (const h of [...(listeners.get(event) || [])]) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  } });
  Object.defineProperty(window, "__NORVANE__", { value: Object.freeze(bridge) });
  // Tells the native side when the loaded page has been painted (start-up figures).
  window.addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(
    () => { try { post({ kind: "painted" }); } catch (e) {} })), { once: true });
})();)JS";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_user_script(const BridgeSettings& settings) {
  std::string script = kScript;
  // The handler name goes in as an unquoted identifier, so it must stay a plain name. The version
  // goes in as a quoted literal from js_value.
  replace_all(script, "%HANDLER%", kBridgeHandler);
  replace_all(script, "%HIDING%", settings.screen_share_hiding ? "true" : "false");
  replace_all(script, "%VERSION%", js_value(settings.version));
  return script;
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  // With exceptions off, a parse error gives a discarded value, which is not an object.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  PageMessage m;
  // Any kind member decides the message: painted is accepted and anything else refused, whatever
  // other members it has.
  if (auto kind = j.find("kind"); kind != j.end()) {
    if (*kind != "painted") return std::nullopt;
    m.kind = PageMessage::Kind::kPainted;
    return m;
  }
  const auto id = j.find("id");
  const auto cmd = j.find("cmd");
  const auto origin = j.find("origin");
  // A negative or fractional id fails is_number_unsigned, so -1 is refused.
  if (id == j.end() || !id->is_number_unsigned() || cmd == j.end() || !cmd->is_string() ||
      origin == j.end() || !origin->is_string())
    return std::nullopt;
  m.id = id->get<uint64_t>();
  m.cmd = cmd->get<std::string>();
  m.origin = origin->get<std::string>();
  // A missing args becomes an empty object; a present one is taken as it is, of any JSON type.
  m.args = j.contains("args") ? j["args"] : nlohmann::json::object();
  return m;
}

std::string answer_script(uint64_t id, const Result<nlohmann::ordered_json>& result) {
  return fmt::format(
      "window.__NORVANE__.__answer({}, {}, {});", id, result.ok() ? "true" : "false",
      js_value(result.ok() ? result.value() : nlohmann::ordered_json(result.error())));
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return fmt::format("window.__NORVANE__.__event({}, {});",
                     js_value(nlohmann::ordered_json(std::string(event))), js_value(payload));
}

}  // namespace norvane
