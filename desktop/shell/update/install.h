#pragma once
// Replacing the install directory with a release archive (.tar.gz of an install directory).
// The archive is unpacked into a fresh directory beside the installed one, checked, and swapped
// in by rename; the old tree is removed afterwards. Until the swap nothing of the installed copy
// is touched, and every failure removes what was unpacked.

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"

namespace norvane::update {

// Present in a copy that the updater may replace (an install of its own, such as /opt/norvane or
// a user's prefix). A distribution package leaves it out: the package manager updates that copy.
inline constexpr char kSelfUpdateMarker[] = "share/norvane/self-update";

// Unpacks a gzip-compressed tar archive into the existing directory `dest`. Refuses the whole
// archive on any absolute or ".." path, any link leaving `dest`, any entry written through a link,
// and any special file; `dest` may then hold a partial tree.
Status unpack_archive(std::span<const std::uint8_t> tar_gz, const std::filesystem::path& dest);

// Swaps `install_dir` for the archive's tree. The tree must hold bin/norvane and the marker.
Status install_archive(std::span<const std::uint8_t> tar_gz,
                       const std::filesystem::path& install_dir);

}  // namespace norvane::update
