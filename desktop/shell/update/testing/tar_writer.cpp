/*
 * Builds gzip-compressed tar archives in memory with libarchive. make_tar_gz opens a writer whose
 * only output callback, collect, appends every block to a byte vector, then writes one header per
 * TarEntry and data only for plain files. install_tree lists the entries of a minimal install
 * directory for make_tar_gz.
 */
#include "update/testing/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include "update/install.h"

namespace norvane::update::testing {

namespace {

// Returning the full size tells libarchive every byte was taken; the open and close callbacks are
// nullptr, so this is the only sink.
la_ssize_t collect(archive*, void* user, const void* data, size_t size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block of 1 byte means libarchive adds no padding to fill the final block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, collect, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::kHardlink:
        // A hardlink is typed as a regular file that names its target; it gets no data, since only
        // kFile entries write content.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining compressed data and the gzip trailer through collect, so out is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<TarEntry> install_tree(const std::string& version) {
  return {
      {TarEntry::kDir, "./", "", 0755},
      {TarEntry::kDir, "./bin", "", 0755},
      {TarEntry::kFile, "./bin/norvane", "norvane " + version + "\n", 0755},
      {TarEntry::kFile, "./bin/norvane-audio", "audio " + version + "\n", 0755},
      {TarEntry::kDir, "./share/norvane", "", 0755},
      {TarEntry::kFile, std::string("./") + kSelfUpdateMarker, "", 0644},
      {TarEntry::kSymlink, "./bin/norvane-current", "norvane", 0777},
  };
}

}  // namespace norvane::update::testing
