#include "common/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace norvane {

namespace {

Error failure(const std::filesystem::path& path, std::string_view why) {
  return Error{fmt::format("{}: {}", path.string(), why)};
}

// Checks the opened `fd` (never a link: opened with O_NOFOLLOW) is of `type` and this user's,
// then sets `mode`. Closes `fd`.
Status own_and_close(int fd, const std::filesystem::path& path, mode_t type, mode_t mode) {
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return failure(path, "a link");
    return failure(path, err == ENOTDIR ? "not a folder" : std::strerror(err));
  }
  struct stat st {};
  Status result = ok_status();
  if (::fstat(fd, &st) != 0)
    result = failure(path, std::strerror(errno));
  else if ((st.st_mode & S_IFMT) != type)
    result = failure(path, type == S_IFDIR ? "not a folder" : "not a regular file");
  else if (st.st_uid != ::geteuid())
    result = failure(path, fmt::format("owned by another user (uid {})", st.st_uid));
  else if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
    result = failure(path, std::strerror(errno));
  ::close(fd);
  return result;
}

}  // namespace

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(dir, std::strerror(errno));
  return own_and_close(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), dir,
                       S_IFDIR, 0700);
}

Status make_private_file(const std::filesystem::path& file) {
  // Non-blocking: a FIFO in the file's place fails instead of waiting for a reader.
  return own_and_close(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             0600),
      file, S_IFREG, 0600);
}

}  // namespace norvane
