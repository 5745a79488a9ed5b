// Requests and replies as plain values; the socket side is in http_server.cpp.
#include <arpa/inet.h>

#include <algorithm>

#include "http_server.h"

namespace norvane::server::http {
namespace {

// Header and host names are ASCII.
char lower(char c) {
  // ASCII only: 'A' + 32 is 'a', and every other byte, including non-ASCII, passes unchanged
  // whatever the locale.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The size check comes first because three-iterator std::equal would otherwise read past the end
// of a shorter b.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Serves both request and response header lists. The first matching name wins, so with repeated
// headers the earliest one is returned.
template <typename Headers>
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (auto& [n, v] : headers) {
    if (same_name(n, name)) return &v;
  }
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow: "%4" or "%zz" stays as it is. Decoding is
    // one pass, so "%2B" yields '+' and is not then turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Empty pairs, as in "a=1&&b=2", are skipped. A key without '=' gets an empty value, and a
// repeated key keeps every value in the multimap.
void parse_query(std::string_view query, std::multimap<std::string, std::string>& out) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(percent_decode(key, true), percent_decode(value, true));
  }
}

bool host_allowed(std::string_view host, const std::vector<std::string>& names) {
  std::string name;
  std::string_view port;
  bool bracketed = !host.empty() && host.front() == '[';
  // A bracketed IPv6 literal ends at ']'. Otherwise the last ':' separates the port, so
  // "example.org:8080" splits into the name and "8080".
  size_t end = bracketed ? host.find(']') : host.rfind(':');
  if (bracketed) {
    if (end == std::string_view::npos) return false;
    name = host.substr(1, end - 1);
    port = host.substr(end + 1);
    // After ']' only nothing or ":digits" may follow.
    if (!port.empty() && port.front() != ':') return false;
    port = port.empty() ? port : port.substr(1);
  } else {
    name = host.substr(0, end);
    port = end == std::string_view::npos ? std::string_view() : host.substr(end + 1);
  }
  // The port may be empty ("host:" passes), but it may hold only digits.
  if (name.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::transform(name.begin(), name.end(), name.begin(), lower);
  unsigned char addr[16];
  // Any valid bracketed IPv6 literal is allowed. Without brackets the lowercased name must be
  // "localhost", a dotted IPv4 address, or equal to an entry of names.
  if (bracketed) return inet_pton(AF_INET6, name.c_str(), addr) == 1;
  return name == "localhost" || inet_pton(AF_INET, name.c_str(), addr) == 1 ||
         std::find(names.begin(), names.end(), name) != names.end();
}

// Returns the address in canonical text form, with IPv4 tried first. For example, "[::0001]"
// yields "::1".
std::optional<std::string> ip_address(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // Text this long cannot be an address; the check comes before the copy into a NUL-terminated
  // string.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string in(text);
  unsigned char addr[16];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, in.c_str(), addr) == 1 && inet_ntop(family, addr, out, sizeof out)) {
      return std::string(out);
    }
  }
  return std::nullopt;
}

std::string client_address(const std::string& peer, const std::vector<std::string>& forwarded,
                           const std::vector<std::string>& trusted_proxies) {
  auto trusted = [&](const std::string& a) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), a) != trusted_proxies.end();
  };
  std::vector<std::string_view> entries;
  for (const std::string& value : forwarded) {
    // Using <= yields an entry after a trailing comma too: "a," gives "a" and "". An empty entry
    // fails ip_address and stops the walk.
    for (size_t pos = 0; pos <= value.size();) {
      size_t comma = std::min(value.find(',', pos), value.size());
      entries.push_back(std::string_view(value).substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  std::string client = peer;
  // The proxy nearest to this server added the last entry: walk back while the hop is trusted.
  for (auto it = entries.rbegin(); it != entries.rend() && trusted(client); ++it) {
    std::string_view entry = *it;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    auto address = ip_address(entry);
    // A malformed entry ends the walk, keeping the last hop that parsed.
    if (!address) break;
    client = *address;
  }
  return client;
}

std::string Request::header(std::string_view name) const {
  const std::string* v = find_header(headers, name);
  return v ? *v : std::string();
}

bool Request::has_header(std::string_view name) const {
  return find_header(headers, name) != nullptr;
}

bool Request::has_param(std::string_view key) const {
  return params.find(std::string(key)) != params.end();
}

// A missing key gives an empty string, the same as an empty value; has_param tells the two apart.
std::string Request::param(std::string_view key) const {
  auto it = params.find(std::string(key));
  return it == params.end() ? std::string() : it->second;
}

void Response::set_header(std::string name, std::string value) {
  // Appends rather than replaces: setting a name twice sends both headers, and header() returns
  // the first.
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  const std::string* v = find_header(headers, name);
  return v ? *v : std::string();
}

void Response::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  // Each call adds another Content-Type header.
  set_header("Content-Type", std::move(content_type));
}

void Response::set_redirect(const std::string& url, int redirect_status) {
  status = redirect_status;
  // The body is left as it is; only the status and Location change.
  set_header("Location", url);
}

void Response::set_stream(std::string content_type, std::vector<StreamPiece> pieces) {
  set_header("Content-Type", std::move(content_type));
  stream = std::move(pieces);
}

}  // namespace norvane::server::http
