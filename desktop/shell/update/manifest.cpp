/*
 * Parses the release manifest, picks the download for this machine and checks the version a
 * signature vouches for. parse_manifest validates the whole document up front, so choose_release
 * only compares versions and looks up keys; substitute_markers works on the endpoint URL on its
 * own. All version comparisons go through parse_semver and compare_semver, so a leading "v" or a
 * prerelease suffix is judged as version.h judges it.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include "update/texts.h"
#include "update/version.h"

namespace norvane::update {

namespace {

using Json = nlohmann::ordered_json;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that itself contains the marker is not
  // expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Replaces `%7B%7B{name}%7D%7D` with any letter case in the hex digits.
void replace_encoded(std::string& s, std::string_view name, std::string_view to) {
  // The pattern is lower case and every letter in the window is folded to lower case before
  // comparing, so %7B%7B, %7b%7b and the marker name match in any case.
  const std::string pattern = fmt::format("%7b%7b{}%7d%7d", name);
  for (size_t at = 0; at + pattern.size() <= s.size();) {
    bool match = true;
    for (size_t i = 0; i < pattern.size() && match; ++i) {
      char c = s[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == pattern[i];
    }
    if (match) {
      s.replace(at, pattern.size(), to);
      at += to.size();
    } else {
      ++at;
    }
  }
}

std::optional<Download> read_download(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto url = j.find("url"), sig = j.find("signature");
  if (url == j.end() || sig == j.end() || !url->is_string() || !sig->is_string())
    return std::nullopt;
  return Download{url->get<std::string>(), sig->get<std::string>()};
}

// An optional member: absent or null gives nothing; another type than text is invalid.
bool read_optional_text(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string substitute_markers(std::string url, const TargetInfo& target) {
  const std::pair<std::string_view, std::string_view> markers[] = {
      {"current_version", target.current_version},
      {"target", target.os},
      {"arch", target.arch},
      {"bundle_type", target.bundle_type},
  };
  for (auto [name, value] : markers) {
    // Doubled braces are escapes in fmt: for the name arch this yields {{arch}}.
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    replace_encoded(url, name, value);
  }
  return url;
}

std::pair<std::string, std::string> target_keys(const TargetInfo& target) {
  return {fmt::format("{}-{}-{}", target.os, target.arch, target.bundle_type),
          fmt::format("{}-{}", target.os, target.arch)};
}

Result<Manifest> parse_manifest(std::string_view body) {
  const Error invalid{kNoValidRelease};
  // With exceptions off, malformed text, an empty body included, gives a discarded value instead
  // of throwing.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid;
  auto version = j.find("version");
  if (version == j.end() || !version->is_string() || !parse_semver(version->get<std::string>()))
    return invalid;
  Manifest m;
  m.version = version->get<std::string>();
  if (!read_optional_text(j, "notes", m.notes) || !read_optional_text(j, "pub_date", m.pub_date))
    return invalid;
  // When platforms is present it alone decides and a top-level url beside it is ignored; one
  // malformed entry, even for another machine, rejects the whole manifest.
  if (auto platforms = j.find("platforms"); platforms != j.end()) {
    if (!platforms->is_object()) return invalid;
    for (const auto& [key, entry] : platforms->items()) {
      auto d = read_download(entry);
      if (!d) return invalid;
      m.platforms.emplace(key, std::move(*d));
    }
  } else {
    m.top_level = read_download(j);
    if (!m.top_level) return invalid;
  }
  m.raw = std::move(j);
  return m;
}

Result<std::optional<Release>> choose_release(const Manifest& manifest, const TargetInfo& target) {
  auto available = parse_semver(manifest.version);
  auto current = parse_semver(target.current_version);
  // An unparsable current version also gives no update rather than an error; equal or older
  // versions give null even without an entry for this machine.
  if (!available || !current || compare_semver(*available, *current) <= 0)
    return std::optional<Release>{};
  Release r;
  // The stored text loses its "v" here: "v0.2.0" becomes "0.2.0".
  r.version = manifest.version.starts_with('v') ? manifest.version.substr(1) : manifest.version;
  r.notes = manifest.notes;
  r.pub_date = manifest.pub_date;
  r.raw = manifest.raw;
  if (manifest.top_level) {
    r.download = *manifest.top_level;
    return std::optional<Release>(std::move(r));
  }
  auto [first, second] = target_keys(target);
  // The bundle-specific key wins: with both present, linux-x86_64-tar is chosen over linux-x86_64.
  for (const auto& key : {first, second}) {
    if (auto it = manifest.platforms.find(key); it != manifest.platforms.end()) {
      r.download = it->second;
      return std::optional<Release>(std::move(r));
    }
  }
  return Error{fmt::format(kNoPlatform, first, second)};
}

Status check_signed_version(std::string_view trusted_comment, std::string_view version) {
  constexpr std::string_view kProduct = "norvane ";
  std::string_view signed_text;
  std::optional<SemVer> signed_version;
  if (trusted_comment.starts_with(kProduct)) {
    signed_text = trusted_comment.substr(kProduct.size());
    // For "norvane 0.2.0 linux-x86_64" this leaves "0.2.0"; a comment without the product prefix
    // leaves no version and fails below.
    signed_text = signed_text.substr(0, signed_text.find_first_of(" \t"));
    signed_version = parse_semver(signed_text);
  }
  if (!signed_version) return Error{fmt::format(kUnversionedSignature, version)};
  const auto wanted = parse_semver(version);
  if (!wanted || compare_semver(*signed_version, *wanted) != 0)
    return Error{fmt::format(kSignedVersionMismatch, signed_text, version)};
  return ok_status();
}

}  // namespace norvane::update
