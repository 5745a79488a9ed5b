/*
 * Installs a release by unpacking its gzip tar archive into a private staging directory created
 * beside the installed one, checking the result, and swapping the two directories by rename.
 * unpack_archive drives libarchive entry by entry, and place_entry vets each entry's path and link
 * target before giving it an absolute path under the destination. install_archive fixes the order:
 * resolve and check the installed copy, stage, unpack, verify the tree, copy the permissions, then
 * exchange. A Staging guard deletes the staging directory on every return, which also disposes of
 * the old tree once it has been swapped out.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "update/archive_paths.h"
#include "update/texts.h"

namespace norvane::update {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

Error unpack_error(std::string_view why) {
  return Error{fmt::format(kUnpackFailed, why)};
}

Error archive_error(archive* a) {
  const char* why = archive_error_string(a);
  return unpack_error(why ? why : "the archive is damaged");
}

// Passes each block on with its offset, so the writer places it where the archive says;
// ARCHIVE_EOF here ends the current entry, not the archive.
Status copy_data(archive* in, archive* out) {
  for (;;) {
    const void* block;
    size_t size;
    la_int64_t offset;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return ok_status();
    if (r < ARCHIVE_OK) return archive_error(in);
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) return archive_error(out);
  }
}

// Checks one entry and points it into `dest`. Empty path: the archive's root, not written.
Result<std::string> place_entry(archive_entry* entry, const fs::path& dest) {
  const char* name = archive_entry_pathname(entry);
  auto path = safe_entry_path(name ? name : "");
  if (!path) return Error{path.error()};
  if (path.value().empty()) return path;
  if (const char* target = archive_entry_hardlink(entry)) {
    auto inside = safe_entry_path(target);
    if (!inside || inside.value().empty())
      return Error{fmt::format("the link target {} leaves the install directory", target)};
    // The disk writer takes a hard-link target as a path of its own, so it is rewritten to the
    // same absolute location under dest as the entry it names; a target that is the root itself is
    // refused.
    archive_entry_set_hardlink(entry, (dest / inside.value()).c_str());
  } else if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    // Symlink targets are only checked and left as written, since they are resolved relative to
    // the link when followed.
    if (auto s = check_link_target(target ? target : ""); !s) return Error{s.error()};
  } else if (archive_entry_filetype(entry) != AE_IFREG &&
             archive_entry_filetype(entry) != AE_IFDIR) {
    return Error{fmt::format("the entry {} is not a file, a directory or a link", name)};
  }
  // Rewritten only after every check passed; the caller still gets the relative path back.
  archive_entry_set_pathname(entry, (dest / path.value()).c_str());
  return path;
}

Error errno_error(const fs::path& dir, int err) {
  return Error{fmt::format(kReplaceFailed, dir.string(), std::strerror(err))};
}

// Removes the staging directory (and whatever it holds) when the install ends either way.
struct Staging {
  fs::path dir;
  // Runs on success too: after the exchange the staging directory holds the old tree, so this is
  // how the old copy goes away. A failed removal is only logged.
  ~Staging() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) spdlog::warn("updater: could not remove {}: {}", dir.string(), ec.message());
  }
};

Status exchange(const fs::path& staged, const fs::path& installed, const fs::path& aside) {
  // RENAME_EXCHANGE swaps both names at once, so installed never goes missing; the old tree ends
  // up at staged.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0)
    return ok_status();
  // Only errors meaning the exchange is unsupported fall back to two renames; any other error
  // fails at once.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno_error(installed, errno);
  // No atomic exchange on this file system: two renames, undone if the second fails.
  if (::rename(installed.c_str(), aside.c_str()) != 0) return errno_error(installed, errno);
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    const int err = errno;
    // The second rename's errno was saved first because this call may overwrite it; moving the old
    // tree back leaves the install as it was.
    if (::rename(aside.c_str(), installed.c_str()) != 0)
      spdlog::error("updater: could not move {} back: {}", installed.string(),
                    std::strerror(errno));
    return errno_error(installed, err);
  }
  return ok_status();
}

}  // namespace

Status unpack_archive(std::span<const std::uint8_t> tar_gz, const fs::path& dest) {
  ReadArchive in(archive_read_new(), archive_read_free);
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return unpack_error("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Refuse to write through a link an earlier entry made; `dest` itself is resolved by the caller.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK)
    return archive_error(in.get());
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Header warnings are tolerated; only ARCHIVE_FAILED and ARCHIVE_FATAL stop the unpack.
    if (r < ARCHIVE_WARN) return archive_error(in.get());
    auto path = place_entry(entry, dest);
    if (!path) return unpack_error(path.error());
    if (path.value().empty()) continue;
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return archive_error(out.get());
    if (archive_entry_size(entry) > 0)
      if (auto s = copy_data(in.get(), out.get()); !s) return s;
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return archive_error(out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_error(out.get());
  return ok_status();
}

Status install_archive(std::span<const std::uint8_t> tar_gz, const fs::path& install_dir) {
  std::error_code ec;
  // Resolved first so a symlinked install path swaps the real directory and the staging directory
  // lands beside it on the same file system.
  const fs::path installed = fs::canonical(install_dir, ec);
  if (ec) return Error{fmt::format(kReplaceFailed, install_dir.string(), ec.message())};
  // Checked before anything is created, so a package-managed copy fails with no staging directory
  // made.
  if (!fs::is_regular_file(installed / kSelfUpdateMarker, ec)) return Error{kNotSelfUpdating};
  struct stat st {};
  if (::stat(installed.c_str(), &st) != 0) return errno_error(installed, errno);

  // Beside the installed directory, so the swap is a rename on one file system.
  std::string tmpl = (installed.parent_path() / ".norvane-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return errno_error(installed, errno);
  Staging staging{tmpl};
  const fs::path staged = staging.dir / "new";
  if (::mkdir(staged.c_str(), 0700) != 0) return errno_error(installed, errno);

  // Resolved because the disk writer refuses to write through symlinks, and dest must already be a
  // real path.
  if (auto s = unpack_archive(tar_gz, fs::canonical(staged)); !s) return s;
  if (!fs::is_regular_file(staged / "bin/norvane", ec) ||
      !fs::is_regular_file(staged / kSelfUpdateMarker, ec))
    return unpack_error("the archive does not hold an install directory with bin/norvane");
  // The staged root starts as 0700; it takes the installed directory's permission bits so the
  // install keeps its mode after the swap (0750 in the tests).
  if (::chmod(staged.c_str(), st.st_mode & 07777) != 0) return errno_error(installed, errno);

  // aside lies inside the staging directory, so after the fallback renames the old tree is removed
  // with it.
  if (auto s = exchange(staged, installed, staging.dir / "old"); !s) return s;
  spdlog::info("updater: replaced {}", installed.string());
  return ok_status();
}

}  // namespace norvane::update
