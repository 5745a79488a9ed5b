#pragma once
// The release manifest ("latest.json"): reading it, choosing this machine's download and deciding
// whether it is an update. Pure: the request itself lives in updater.cpp.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace norvane::update {

// What the endpoint's substitution markers stand for on this machine.
struct TargetInfo {
  std::string current_version;  // "0.1.0"
  std::string os = "linux";     // {{target}}
  std::string arch;             // {{arch}}, from uname -m
  std::string bundle_type = "tar";
};

struct Download {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

struct Manifest {
  std::string version;  // as written, "v" included
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, Download> platforms;
  std::optional<Download> top_level;  // "url" and "signature" beside "version"
  nlohmann::ordered_json raw;
};

// A newer release and the archive this machine downloads.
struct Release {
  std::string version;  // without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Download download;
  nlohmann::ordered_json raw;
};

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, also in their
// percent-encoded spelling (%7B%7B…%7D%7D, either letter case).
std::string substitute_markers(std::string url, const TargetInfo& target);

// "linux-{arch}-tar", then "linux-{arch}".
std::pair<std::string, std::string> target_keys(const TargetInfo& target);

// Fails when the body is not a manifest: not a JSON object, no semantic "version", members of
// the wrong type, or neither "platforms" nor a top-level "url" with "signature".
Result<Manifest> parse_manifest(std::string_view body);

// Null when the manifest's version is not strictly newer than the current one; otherwise the
// release with the download of the first target key present (a missing entry fails).
Result<std::optional<Release>> choose_release(const Manifest& manifest, const TargetInfo& target);

// A release archive's signature vouches for its version in the trusted comment,
// "norvane {version} {target}", so a manifest cannot pass an older signed archive off as newer.
// Fails unless that version is `version`.
Status check_signed_version(std::string_view trusted_comment, std::string_view version);

}  // namespace norvane::update
