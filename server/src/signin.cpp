/*
 * Checks and builds the pieces of the browser sign-in. Redirect addresses must stay on the
 * loopback host, and the issued code and state are appended to them. The sign-in and refusal pages
 * are rendered with every inserted value HTML-escaped. Proof-key challenges and verifiers are
 * checked, and new passwords are measured in UTF-8 characters. PasswordGate::attempt asks
 * LoginThrottle::admit first, which counts the attempt in the store before any check runs, then
 * takes a HashSlots lease. A withdrawn or successful attempt hands its count back to the store
 * under the same digest keys.
 */
#include "signin.h"

#include <algorithm>
#include <cctype>

#include "crypto.h"

namespace norvane::server {

bool is_loopback_redirect(std::string_view uri) {
  constexpr std::string_view scheme = "http://";
  if (!uri.starts_with(scheme) || uri.size() > 512) return false;
  for (unsigned char c : uri) {
    // Control bytes, space, non-ASCII bytes, '#', '@' and backslash are refused anywhere in the
    // address, so no fragment, user info or backslash reaches the host parsing below.
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '@' || c == '\\') return false;
  }
  std::string_view rest = uri.substr(scheme.size());
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view host = authority, port;
  // A bracketed IPv6 literal keeps its brackets in host, which is why it is compared with "[::1]";
  // only a ':' may follow the closing bracket, and it must start a non-empty port.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Without brackets the first colon splits host from port; "localhost:" with nothing after the
    // colon is refused rather than taken as no port.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  // At most five digits keeps the accumulator far from overflow; "99999" still parses here and is
  // refused by the range check below.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // A port, when given, must be 1 to 65535: "0" and "65536" are refused, while an address with no
  // port passes.
  if (!port.empty() && (value == 0 || value > 65535)) return false;
  return end == std::string_view::npos || rest[end] == '/' || rest[end] == '?';
}

// Percent-encodes each byte outside letters, digits and "-_.~" as uppercase hex, high nibble
// first: a space becomes "%20", and each byte of a multibyte UTF-8 character is encoded on its
// own.
std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The redirect address is copied as given; only code and state are encoded.
std::string redirect_with_code(const std::string& redirect_uri, const std::string& code,
                               const std::string& state) {
  std::string out = redirect_uri;
  out += redirect_uri.find('?') == std::string::npos ? '?' : '&';
  out += "code=" + url_encode(code);
  // An empty state is left out entirely rather than sent as "state=".
  if (!state.empty()) out += "&state=" + url_encode(state);
  return out;
}

// Escapes the five characters that can open markup or end an attribute value, so the result fits
// element text and single- or double-quoted attributes; all other bytes, UTF-8 included, pass
// through.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Shared opening markup with inline styles and a dark-scheme variant; each page appends its body
// and closes with kFoot.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in to Norvane</title>
<style>
  body { font: 16px/1.5 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #16181d; }
  main { max-width: 22rem; margin: 4rem auto; padding: 2rem; background: #fff;
         border-radius: 12px; box-shadow: 0 2px 12px #0002; }
  h1 { font-size: 1.4rem; margin: 0 0 1rem; }
  label { display: block; margin: 1rem 0 .25rem; font-weight: 600; }
  input { width: 100%; box-sizing: border-box; padding: .6rem; font: inherit;
          border: 1px solid #8a8f98; border-radius: 8px; }
  input:focus, button:focus { outline: 3px solid #2563eb; outline-offset: 2px; }
  button { margin-top: 1.5rem; width: 100%; padding: .7rem; font: inherit; font-weight: 600;
           color: #fff; background: #1d4ed8; border: 0; border-radius: 8px; cursor: pointer; }
  .error { color: #8b1111; background: #fde8e8; border: 1px solid #f5b5b5; padding: .6rem;
           border-radius: 8px; }
  @media (prefers-color-scheme: dark) {
    body { background: #15171c; color: #eceef2; }
    main { background: #1f232b; }
    input { background: #15171c; color: #eceef2; }
    .error { color: #fecaca; background: #3b1212; border-color: #7f1d1d; }
  }
</style>
</head>
<body>
<main>
)";

constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

}  // namespace

// Every caller-supplied value (error, redirect_uri, state, code_challenge, username) passes
// through html_escape; the password field is never prefilled.
std::string render_signin_page(const SigninPage& page) {
  std::string out(kHead);
  out += "<h1>Sign in to Norvane</h1>\n";
  if (!page.error.empty()) {
    out += "<p class=\"error\" role=\"alert\" id=\"signin-error\">" + html_escape(page.error) +
           "</p>\n";
  }
  out += "<form method=\"post\" action=\"/auth/login\"";
  // The form refers to the error paragraph's id only when that paragraph was written, so the
  // reference never points at nothing.
  if (!page.error.empty()) out += " aria-describedby=\"signin-error\"";
  out += ">\n";
  auto hidden = [&out](const char* name, const std::string& value) {
    out += std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" +
           html_escape(value) + "\">\n";
  };
  // redirect_uri is always posted back, even when empty; state and code_challenge are posted only
  // when present, so an absent value does not come back as an empty field.
  hidden("redirect_uri", page.redirect_uri);
  if (!page.state.empty()) hidden("state", page.state);
  if (!page.code_challenge.empty()) hidden("code_challenge", page.code_challenge);
  out +=
      "<label for=\"username\">Username</label>\n"
      "<input id=\"username\" name=\"username\" autocomplete=\"username\" required autofocus"
      " value=\"" +
      html_escape(page.username) +
      "\">\n"
      "<label for=\"password\">Password</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\""
      " autocomplete=\"current-password\" required>\n"
      "<button type=\"submit\">Sign in</button>\n"
      "</form>\n";
  out += kFoot;
  return out;
}

// Same frame and heading as the sign-in page, but with only the escaped message and no form.
std::string render_signin_refusal(std::string_view message) {
  std::string out(kHead);
  out += "<h1>Sign in to Norvane</h1>\n<p class=\"error\" role=\"alert\">" + html_escape(message) +
         "</p>\n";
  out += kFoot;
  return out;
}

namespace {

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

// Unpadded base64url needs ceil(256 / 6) = 43 characters for 32 bytes; only letters, digits, '-'
// and '_' pass.
bool is_code_challenge(std::string_view challenge) {
  // 32 digest bytes in base64url without padding; "." and "~" are not in that alphabet.
  return challenge.size() == 43 && std::all_of(challenge.begin(), challenge.end(), [](char c) {
           auto u = static_cast<unsigned char>(c);
           return std::isalnum(u) || c == '-' || c == '_';
         });
}

// Length 43 to 128 inclusive, with each byte unreserved: 42 or 129 characters are refused.
bool is_code_verifier(std::string_view verifier) {
  return verifier.size() >= 43 && verifier.size() <= 128 &&
         std::all_of(verifier.begin(), verifier.end(),
                     [](char c) { return is_unreserved(static_cast<unsigned char>(c)); });
}

// The order of checks picks the message. ("", "S256") reports a missing challenge. A method other
// than "S256", compared case-sensitively, is reported before the challenge's shape, so ("abc",
// "plain") names the method.
std::optional<std::string> code_challenge_problem(std::string_view challenge,
                                                  std::string_view method) {
  if (challenge.empty()) {
    if (method.empty()) return std::nullopt;
    return "code_challenge is required with code_challenge_method";
  }
  if (!method.empty() && method != "S256") return "code_challenge_method must be S256";
  if (!is_code_challenge(challenge)) {
    return "code_challenge must be 43 base64url characters (S256)";
  }
  return std::nullopt;
}

bool code_verifier_accepted(std::string_view challenge,
                            const std::optional<std::string>& verifier) {
  // With no stored challenge, the exchange passes only when no verifier came at all; an
  // empty-string verifier still counts as present and is refused.
  if (challenge.empty()) return !verifier;
  // Otherwise the verifier must be well formed before its S256 digest is compared with the stored
  // challenge through same_secret.
  return verifier && is_code_verifier(*verifier) && same_secret(pkce_s256(*verifier), challenge);
}

std::optional<std::string> password_refusal(std::string_view password) {
  // Characters, not bytes: UTF-8 continuation bytes do not start one.
  auto chars = std::count_if(password.begin(), password.end(),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // With kMinPasswordChars at 12, twelve characters pass and eleven are refused. "pässwörd" counts
  // as 8 here, not its 10 bytes.
  if (static_cast<std::size_t>(chars) < kMinPasswordChars) {
    return "the password needs at least " + std::to_string(kMinPasswordChars) + " characters";
  }
  return std::nullopt;
}

// Below free_failures there is no wait. From there the wait is first_wait_ms shifted left once per
// failure past the free ones, capped at max_wait_ms. From 40 doublings on, the cap is used
// directly so the shift cannot overflow. With the per-user policy (5, 1000, 300000), 7 failures
// give 1000 << 2 = 4000 ms. The result is what remains of that wait since the last failure, never
// below 0.
std::int64_t LoginThrottle::wait_ms(const Policy& p, const FailureRecord& r, std::int64_t now_ms) {
  if (r.failures < p.free_failures) return 0;
  const std::int64_t doublings = r.failures - p.free_failures;
  std::int64_t wait = p.max_wait_ms;
  if (doublings < 40) wait = std::min(p.max_wait_ms, p.first_wait_ms << doublings);
  return std::max<std::int64_t>(0, r.last_ms + wait - now_ms);
}

namespace {

// Names may be long and are nobody's business in the database: records are kept under a digest.
std::string throttle_key(std::string_view text) {
  return secret_digest(text);
}

}  // namespace

// The check and the count happen in one store update keyed by the digests of name and address. The
// longer of the two waits wins. If either still has to wait, the callback returns false without
// counting anything. Otherwise both records gain a failure stamped now, before the password is
// ever checked.
std::int64_t LoginThrottle::admit(std::string_view user, std::string_view address,
                                  std::int64_t now_ms) {
  std::int64_t wait = 0;
  // Records quiet for long enough are dropped first: their failures no longer count.
  store_.update_sign_in_failures(throttle_key(user), throttle_key(address),
                                 now_ms - limits_.forget_after_ms, limits_.max_records,
                                 [&](FailureRecord& name, FailureRecord& addr) {
                                   wait = std::max(wait_ms(limits_.per_user, name, now_ms),
                                                   wait_ms(limits_.per_address, addr, now_ms));
                                   if (wait > 0) return false;
                                   for (FailureRecord* r : {&name, &addr}) {
                                     ++r->failures;
                                     r->last_ms = now_ms;
                                   }
                                   return true;
                                 });
  return wait;
}

// Uses the same digest keys as admit, so it reaches the very records that attempt counted.
void LoginThrottle::succeeded(std::string_view user, std::string_view address) {
  store_.take_back_sign_in_failure(throttle_key(user), throttle_key(address), true);
}

void LoginThrottle::withdraw(std::string_view user, std::string_view address) {
  store_.take_back_sign_in_failure(throttle_key(user), throttle_key(address), false);
}

std::size_t LoginThrottle::records() const {
  return static_cast<std::size_t>(store_.sign_in_failure_records());
}

// A free slot is taken without waiting. Otherwise the caller joins the waiters only if fewer than
// max_waiting_ already wait: fetch_add returns the prior count, and the increment is undone on
// refusal. With max_waiting_ 2, a third simultaneous waiter is refused at once. The Lease releases
// its slot when destroyed.
std::optional<HashSlots::Lease> HashSlots::acquire() {
  if (free_.try_acquire()) return Lease(this);
  if (waiting_.fetch_add(1) >= max_waiting_) {
    waiting_.fetch_sub(1);
    return std::nullopt;
  }
  const bool got = free_.try_acquire_for(max_wait_);
  waiting_.fetch_sub(1);
  if (!got) return std::nullopt;
  return Lease(this);
}

// The throttle counts the attempt before a slot is sought, so a refusal for lack of slots must
// withdraw that count, while a wrong password keeps it. The wait is rounded up to whole seconds: 1
// ms gives 1 s, 1001 ms gives 2 s.
PasswordVerdict PasswordGate::attempt(std::string_view user, std::string_view address,
                                      std::int64_t now_ms, const std::function<bool()>& check) {
  if (std::int64_t wait = throttle_.admit(user, address, now_ms); wait > 0) {
    return {PasswordVerdict::kThrottled, (wait + 999) / 1000};
  }
  auto lease = slots_.acquire();
  if (!lease) {
    throttle_.withdraw(user, address);
    return {PasswordVerdict::kBusy, 1};
  }
  // The lease lives until the return, so the slot is held for the whole check.
  if (!check()) return {PasswordVerdict::kRefused};
  throttle_.succeeded(user, address);
  return {PasswordVerdict::kAccepted};
}

}  // namespace norvane::server
