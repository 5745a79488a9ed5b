#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence order: the
// updater installs only a strictly newer release.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::update {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
};

// Parses a version; one leading "v" is ignored. Build metadata is accepted and dropped, since it
// takes no part in the order. Empty when the text is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` orders before, equal to or after `b`.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace norvane::update
