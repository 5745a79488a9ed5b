#pragma once
// Folders and files only this user may read: logs and the webview's data hold what was said in
// a call and who is signed in.

#include <filesystem>

#include "common/result.h"

namespace norvane {

// Creates `dir` (missing parents with the usual modes) and makes it 0700, also when it already
// exists. Fails when it is not a folder of this user: a link, a file, or another user's folder.
Status make_private_dir(const std::filesystem::path& dir);

// Creates `file` (mode 0600) or makes the existing one 0600. Fails on a link or a file of another
// user.
Status make_private_file(const std::filesystem::path& file);

}  // namespace norvane
