/*
 * Reads dotenv files into the process environment. parse_dotenv turns CR and CRLF into LF, and
 * then Parser walks the text one binding at a time, stopping at the first malformed line but
 * keeping what came before it. find_env_file resolves each name against a directory and then its
 * ancestors. read_trusted opens the found file without blocking, judges the open descriptor
 * through env_file_distrust, and reads it. load_env_files applies the assignments with setenv
 * without overwriting, and it collects distrusted files for warn_skipped_env_files to log later.
 */
#include "common/env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvane {

namespace {

// Whitespace within a line (newlines excluded).
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
// Any whitespace including LF; used to skip between bindings and to trim the end of unquoted
// values.
bool is_space(char c) {
  return is_blank(c) || c == '\n';
}

// A lone CR and a CRLF pair each become one LF, so "a\r\nb\rc" becomes "a\nb\nc" and the parser
// only has to handle LF.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  // A binding without '=' (such as "L") and a comment line give no assignment, while "K=" gives K
  // with an empty value.
  DotenvFile run() {
    DotenvFile file;
    while (true) {
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (pos_ >= s_.size()) break;
      std::optional<std::pair<std::string, std::optional<std::string>>> binding;
      if (!parse_binding(binding)) {
        file.malformed = true;
        break;
      }
      if (binding && binding->second)
        file.assignments.emplace_back(binding->first, *binding->second);
    }
    return file;
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }

  // One line (or more, for a quoted value spanning lines). False when it is malformed.
  bool parse_binding(std::optional<std::pair<std::string, std::optional<std::string>>>& out) {
    // "export" is a prefix only when a blank follows it, so "export=x" assigns a key named export.
    if (s_.compare(pos_, 6, "export") == 0 && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    std::optional<std::string> key;
    if (peek() == '#') {
      // A comment line.
    } else if (peek() == '\'') {
      const size_t close = s_.find('\'', pos_ + 1);
      // An empty quoted key '' or an unclosed quote makes the line malformed.
      if (close == std::string::npos || close == pos_ + 1) return false;
      key = s_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else {
      const size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '=' && s_[pos_] != '#' && !is_space(s_[pos_])) ++pos_;
      if (pos_ == start) return false;
      key = s_.substr(start, pos_ - start);
    }
    skip_blanks();
    std::optional<std::string> value;
    if (peek() == '=') {
      ++pos_;
      skip_blanks();
      // Once '=' is seen the value exists even if it is empty, which separates "K=" from a bare
      // "K".
      value = std::string();
      if (peek() == '\'' || peek() == '"') {
        if (!parse_quoted(*value)) return false;
      } else if (peek() != '\0' && peek() != '\n') {
        *value = parse_unquoted();
      }
    }
    // An optional comment, then the end of the line.
    skip_blanks();
    if (peek() == '#') {
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    }
    skip_blanks();
    // Anything other than a line end left here makes the line malformed, such as "junk" after a
    // closed quote or the second word in "Z Y=...".
    if (pos_ < s_.size()) {
      if (s_[pos_] != '\n') return false;
      ++pos_;
    }
    // Comment lines leave out empty, so run records nothing for them.
    if (key) out.emplace(std::move(*key), std::move(value));
    return true;
  }

  std::string parse_unquoted() {
    // The value is the rest of the line; after normalization only LF can end it.
    const size_t end = std::min(s_.find('\n', pos_), s_.size());
    std::string part = s_.substr(pos_, end - pos_);
    pos_ = end;
    // A comment starts at whitespace followed by '#'.
    for (size_t i = 0; i + 1 < part.size(); ++i) {
      if (is_blank(part[i])) {
        size_t j = i;
        while (j < part.size() && is_blank(part[j])) ++j;
        if (j < part.size() && part[j] == '#') {
          part.resize(i);
          break;
        }
        // This skips past the run of blanks, so the next pass starts at the first character after
        // them.
        i = j - 1;
      }
    }
    while (!part.empty() && is_space(part.back())) part.pop_back();
    return part;
  }

  // A quoted value, possibly over several lines. Inside single quotes only \\ and \' are
  // escapes; inside double quotes also \" \a \b \f \n \r \t \v.
  bool parse_quoted(std::string& value) {
    const char quote = s_[pos_];
    const size_t start = pos_ + 1;
    size_t i = start;
    size_t last_escaped_quote = std::string::npos;
    // Only a backslash before the quote character is skipped as an escape here; every other escape
    // is left for unescape.
    while (i < s_.size() && s_[i] != quote) {
      if (s_[i] == '\\' && i + 1 < s_.size() && s_[i + 1] == quote) {
        last_escaped_quote = i + 1;
        i += 2;
      } else {
        ++i;
      }
    }
    if (i >= s_.size()) {
      // Unterminated: like a backtracking matcher, the last escaped quote closes the value.
      if (last_escaped_quote == std::string::npos) return false;
      // For example, 'ends \' followed by end of file closes at the quote after the backslash,
      // giving the raw text "ends \"; unescape then keeps that trailing backslash as a literal.
      i = last_escaped_quote;
    }
    value = unescape(std::string_view(s_).substr(start, i - start), quote);
    pos_ = i + 1;
    return true;
  }

  static std::string unescape(std::string_view raw, char quote) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        const char next = raw[i + 1];
        char decoded = 0;
        if (next == '\\' || next == '\'') {
          decoded = next;
        } else if (quote == '"') {
          switch (next) {
            case '"':
              decoded = '"';
              break;
            case 'a':
              decoded = '\a';
              break;
            case 'b':
              decoded = '\b';
              break;
            case 'f':
              decoded = '\f';
              break;
            case 'n':
              decoded = '\n';
              break;
            case 'r':
              decoded = '\r';
              break;
            case 't':
              decoded = '\t';
              break;
            case 'v':
              decoded = '\v';
              break;
            default:
              break;
          }
        }
        // decoded stays 0 for an unknown escape, because none of the recognised escapes decodes to
        // NUL.
        if (decoded) {
          out += decoded;
          ++i;
          continue;
        }
      }
      out += raw[i];
    }
    return out;
  }

  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

DotenvFile parse_dotenv(std::string_view text) {
  return Parser(normalize_newlines(text)).run();
}

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& dir,
                                                   std::string_view name) {
  std::error_code ec;
  // Names are joined as given, without normalising "..", and the loop stops at the root, where
  // parent_path returns the same path, or at an empty path; a stat error counts as no file.
  for (auto d = dir;; d = d.parent_path()) {
    const auto candidate = d / name;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (d == d.parent_path() || d.empty()) return std::nullopt;
  }
}

std::optional<std::string> env_file_distrust(const struct stat& st, uid_t me) {
  // Root-owned files are accepted like the user's own. Ownership is checked first, then write by
  // others, then write by group, so a file that is mode 0666 and owned by me reports "writable by
  // other users".
  if (st.st_uid != me && st.st_uid != 0)
    return fmt::format("owned by another user (uid {})", st.st_uid);
  if (st.st_mode & S_IWOTH) return std::string("writable by other users");
  if (st.st_mode & S_IWGRP) return std::string("writable by its group");
  return std::nullopt;
}

namespace {

// The file's text, or nothing when it cannot be read. The trust check is made on the opened
// file, so a file swapped after the search is judged as it is read.
std::optional<std::string> read_trusted(const std::filesystem::path& path,
                                        std::vector<SkippedEnvFile>& skipped) {
  // Non-blocking: a FIFO put in place of the file must not hold up start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened is skipped silently, with no entry in skipped.
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  // The type is checked on the descriptor, so a FIFO or directory swapped in since the search is
  // never read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto distrust = env_file_distrust(st, ::geteuid())) {
      skipped.push_back({path, std::move(*distrust)});
    } else {
      text.emplace();
      char buf[4096];
      ssize_t n;
      // The read is retried on EINTR; the loop ends at end of file (n == 0) or on another error.
      while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text->append(buf, static_cast<size_t>(n));
      // On a read error the partial text is dropped, so a half-read file applies nothing.
      if (n < 0) text.reset();
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<SkippedEnvFile> load_env_files(const std::filesystem::path& dir,
                                           std::initializer_list<std::string_view> names) {
  std::vector<SkippedEnvFile> skipped;
  for (auto name : names) {
    // Each name is searched separately from dir, so two names may resolve to the same file.
    const auto path = find_env_file(dir, name);
    if (!path) continue;
    const auto text = read_trusted(*path, skipped);
    if (!text) continue;
    for (const auto& [key, value] : parse_dotenv(*text).assignments) {
      // overwrite = 0: the process environment and earlier files win.
      ::setenv(key.c_str(), value.c_str(), 0);
    }
  }
  // Only distrusted files are returned; a malformed file still applies the assignments above its
  // bad line.
  return skipped;
}

void warn_skipped_env_files(const std::vector<SkippedEnvFile>& skipped) {
  for (const auto& s : skipped)
    spdlog::warn("environment file {} not loaded: {}", s.path.string(), s.reason);
}

}  // namespace norvane
