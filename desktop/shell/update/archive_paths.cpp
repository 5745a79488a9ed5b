/*
 * Checks archive entry paths and link targets by splitting them on "/", dropping empty and "."
 * parts, and refusing any ".." part. Entry paths come back in the rejoined form, while link
 * targets are only checked.
 */
#include "update/archive_paths.h"

#include <fmt/format.h>

namespace norvane::update {

namespace {

// Splits on "/" dropping empty and "." components; false when a ".." component appears.
bool normalise(std::string_view path, std::string& out) {
  out.clear();
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // npos means the last part has been taken, so the loop ends. For example, "a//./b" gives the
    // parts a, "", ".", b and the output "a/b".
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!out.empty()) out += '/';
    out += part;
  }
  return true;
}

}  // namespace

Result<std::string> safe_entry_path(std::string_view path) {
  if (path.empty()) return Error{"an entry has no name"};
  // An absolute path is refused before normalising. Normalising would drop the leading empty part
  // and turn "/etc/passwd" into a relative path.
  if (path.front() == '/') return Error{fmt::format("the entry {} is an absolute path", path)};
  std::string out;
  if (!normalise(path, out))
    return Error{fmt::format("the entry {} leaves the install directory", path)};
  return out;
}

Status check_link_target(std::string_view target) {
  std::string ignored;
  if (target.empty() || target.front() == '/' || !normalise(target, ignored))
    return Error{fmt::format("the link target {} leaves the install directory", target)};
  return ok_status();
}

}  // namespace norvane::update
