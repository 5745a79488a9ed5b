#pragma once
// Environment files in the common dotenv syntax. The grammar follows python-dotenv's (comments,
// `export`, single and double quotes, multi-line quoted values); unlike it, a malformed line ends
// the file: the assignments above it stay, the rest is not applied.

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane {

struct DotenvFile {
  std::vector<std::pair<std::string, std::string>> assignments;  // in file order
  bool malformed = false;  // parsing stopped at a malformed line
};

DotenvFile parse_dotenv(std::string_view text);

// Joins `name` to `dir`, then to each ancestor of `dir` in turn; the first candidate that is an
// existing regular file.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& dir,
                                                   std::string_view name);

// Why a file with status `st` must not be loaded by user `me`: another user could have written
// it (owned by neither `me` nor root, or writable by group or others). Empty when it may be.
std::optional<std::string> env_file_distrust(const struct stat& st, uid_t me);

struct SkippedEnvFile {
  std::filesystem::path path;
  std::string reason;
};

// Loads each named file (resolved from `dir`) in order. A name already in the process
// environment is never overwritten, so the environment wins and an earlier file beats a later
// one. Missing, unreadable and malformed files are ignored silently; a file another user could
// have written is not loaded and is returned, to be logged once logging runs.
std::vector<SkippedEnvFile> load_env_files(const std::filesystem::path& dir,
                                           std::initializer_list<std::string_view> names);

// One warning per skipped file, naming it and the reason.
void warn_skipped_env_files(const std::vector<SkippedEnvFile>& skipped);

}  // namespace norvane
