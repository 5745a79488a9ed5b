#pragma once
// Which archive entries may be unpacked into the install directory. Checked before any entry
// touches the disk, because libarchive's own guards judge paths relative to the working
// directory and extraction carries on past a refused entry.

#include <string>
#include <string_view>

#include "common/result.h"

namespace norvane::update {

// The entry's path relative to the unpack root, with "." components and a leading "./" removed
// ("" for the root itself). Fails for an empty or absolute path and for any ".." component.
Result<std::string> safe_entry_path(std::string_view path);

// A symbolic link may point only downwards from where it sits: a relative target with no ".."
// component, so no chain of links can leave the unpack root.
Status check_link_target(std::string_view target);

}  // namespace norvane::update
