/*
 * Turns a role and environment variables into request settings for a speech stream, parses the
 * service URL and vets the key and model before they go into a request. settings_for_role supplies
 * the values that build_listen_query formats. parse_service_address splits the URL into tls, host
 * and port, and uses is_loopback_host to allow plain ws only for this machine. Bad numeric
 * settings fall back to defaults, and bad URLs return an Error.
 */
#include "speech/stream_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/ascii.h"
#include "common/unicode_text.h"

namespace norvane {
namespace {

// Empty text is not digits, so "" and a lone "+" are refused.
bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// RFC 3986 query characters (pchar / "/" / "?"), with '%' only as part of an escape.
bool is_query_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
                               std::string_view::npos)
      continue;
    // '%' must be followed by two hex digits: "%41" passes, while "%4" or a trailing '%' fails.
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<uint32_t> parse_u32_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit. The value is at most UINT32_MAX before each step, so value * 10 +
    // 9 cannot overflow 64 bits. "4294967296" fails on its last digit, and "007" gives 7.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

StreamSettings settings_for_role(std::string_view role, const EnvLookup& env) {
  // Any role other than "interviewer" gets the candidate defaults and tag.
  const bool interviewer = role == "interviewer";
  StreamSettings s{"nova-2-meeting", interviewer ? 900u : 1600u, interviewer ? 1100u : 1800u,
                   interviewer ? "interviewer" : "candidate"};
  // Used verbatim, even when empty; text that is not UTF-8 counts as unset.
  if (auto model = env("DEEPGRAM_MODEL"); model && is_valid_utf8(*model))
    s.model = std::move(*model);
  // A set but unparsable value keeps the default; 0 is accepted.
  if (auto v = env("DEEPGRAM_ENDPOINTING_MS")) {
    if (auto n = parse_u32_setting(*v)) s.endpointing_ms = *n;
  }
  if (auto v = env("DEEPGRAM_UTTERANCE_END_MS")) {
    if (auto n = parse_u32_setting(*v)) s.utterance_end_ms = *n;
  }
  return s;
}

std::string build_listen_query(const StreamSettings& s) {
  // The model and side go in unescaped; request_problem is the check that the model holds only
  // query characters.
  return fmt::format(
      "model={}&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true"
      "&smart_format=true&filler_words=false&language=en&endpointing={}&utterance_end_ms={}"
      "&vad_events=true&tag={}",
      s.model, s.endpointing_ms, s.utterance_end_ms, s.side);
}

bool is_loopback_host(std::string_view host) {
  const auto h = ascii_lower(host);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= h.size()) {
    const auto dot = h.find('.', start);
    const auto part = std::string_view(h).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    // all_digits and the length limit run first, so stoi only ever sees one to three digits and
    // cannot throw. An empty part from "127..1" or a trailing dot fails here.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Exactly four parts: "127.1" and "127.0.0.0.1" are refused.
  return parts == 4;
}

Result<ServiceAddress> parse_service_address(std::string_view url) {
  const auto invalid = [](std::string_view why) {
    return Error{fmt::format("invalid DEEPGRAM_URL: {}", why)};
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("expected wss://host");
  const auto scheme = ascii_lower(url.substr(0, sep));
  ServiceAddress a;
  if (scheme == "wss") {
    a.tls = true;
  } else if (scheme == "ws") {
    a.tls = false;
  } else {
    return invalid("the scheme must be wss");
  }
  auto rest = url.substr(sep + 3);
  // One trailing slash is tolerated; a path, query, fragment or user part is refused next.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos)
    return invalid("only a host and a port are accepted");
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    // close - 1 drops both brackets; "[]" gives an empty host, which is refused below.
    a.host = std::string(rest.substr(1, close - 1));
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("unexpected text after the host");
      port = after.substr(1);
    }
  } else {
    // Without brackets the first colon starts the port, so a bare "::1" yields an empty host.
    const auto colon = rest.find(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) return invalid("no host");
  if (a.host.find_first_of(" \t\r\n%") != std::string::npos) return invalid("bad host");
  if (port) {
    // all_digits first keeps a '+' out of ports, and to_string drops leading zeros, so "0443"
    // becomes "443".
    const auto n = all_digits(*port) ? parse_u32_setting(*port) : std::nullopt;
    if (!n || *n == 0 || *n > 65535) return invalid("bad port");
    a.port = std::to_string(*n);
  } else {
    a.port = a.tls ? "443" : "80";
  }
  if (!a.tls && !is_loopback_host(a.host))
    return invalid("ws:// is accepted only for loopback hosts");
  return a;
}

std::optional<std::string> request_problem(std::string_view api_key, std::string_view model) {
  for (const char ch : api_key) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the only control character allowed; bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return std::string("the API key contains a control character");
  }
  if (!is_query_text(model))
    return std::string("the model contains characters not allowed in a URL query");
  return std::nullopt;
}

}  // namespace norvane
