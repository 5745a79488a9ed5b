/*
 * Parses semantic version text into SemVer and orders two versions by precedence. parse_semver
 * strips one leading 'v', checks and drops build metadata after '+', splits the pre-release off at
 * the first '-', then requires exactly three numeric core parts. compare_semver compares the core
 * numbers, then the pre-release identifiers one by one. The helpers work on string_view slices of
 * the input; only pre-release identifiers are copied into the result.
 */
#include "update/version.h"

#include <charconv>

namespace norvane::update {

namespace {

// False on empty input, so an empty slice never counts as numeric.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only ASCII letters, digits and '-', and never empty: "a..b" fails on its empty middle part, and
// the bytes of "ü" fail too.
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return true;
}

// A numeric core part: digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> core_number(std::string_view s) {
  // A leading zero is refused before conversion: "0" passes, "01" fails.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars reports out of range for 18446744073709551616, one above the uint64 maximum, so
  // that part yields empty.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts and always returns at least one: "1..2" gives "1", "", "2", and "" gives a
// single empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Only a lowercase 'v', and only once: "vv1.0.0" leaves "v1.0.0", whose core then fails.
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata is cut off first because it may contain '-': in "1.0.0+a-b" the text "a-b" is
  // build data, not a pre-release. "1.0.0+" fails, since splitting "" yields one empty identifier.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = core_number(core[0]), minor = core_number(core[1]), patch = core_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  SemVer v{*major, *minor, *patch, {}};
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // A numeric pre-release identifier must not start with zero ("01" fails, "0" passes); "0a"
      // is alphanumeric and allowed.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release orders after any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  // Walks the shared length only. For "beta.2" against "beta.11", "beta" matches, then both are
  // numeric and length 1 < 2 gives -1.
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string &x = a.prerelease[i], &y = b.prerelease[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric identifiers order by value: compare lengths first (no leading zeros).
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // Equal-length digit strings without leading zeros order the same as text and as numbers.
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers order before alphanumeric ones
    } else if (x != y) {
      // Plain byte order, so "rc" orders after "beta".
      return x < y ? -1 : 1;
    }
  }
  // Every shared identifier matched, so the longer list orders later: "alpha" before "alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace norvane::update
