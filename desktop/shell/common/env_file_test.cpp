/*
 * Checks the dotenv loader in four ways: its parser against python-dotenv's own parser on the same
 * files, the upward file search, precedence between the environment and several files, and the
 * refusal of files other users could have written. Files go under a TempDir with mode 0644, so the
 * trust check passes unless a test changes the mode. Variables carry the NORVANE_T_ prefix and are
 * unset before each load, because setenv here never overwrites an existing value.
 */
#include "common/env_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // Binary mode writes the CR bytes unchanged for the CRLF case.
  std::ofstream(p, std::ios::binary) << text;
  // Whatever the umask, closed to writers other than the owner.
  ::chmod(p.c_str(), 0644);
}

// Tricky lines whose meaning python-dotenv (Debian's python3-dotenv) settles.
const char* const kTrickyFiles[] = {
    "A=plain\nB = spaced value   \n",
    "export C=exported\nexport=notakeyword\n",
    "D=\"double \\\"quoted\\\" \\n escapes\"\nE='single \\' and \\n kept'\n",
    "F=value # comment\nG=value#notcomment\nH=#starts\n# whole-line comment\n\n",
    "I=\"multi\nline\"\nJ='two\nlines'\n",
    "K=\nL\nM=\"\"\n",
    "'N'=quoted key\nO=\"after\" # trailing comment\n",
    "P=1\r\nQ=\"crlf\r\nvalue\"\r\n",
    "R=ok\nS=\"unterminated\nT=after\n",
    "U=ok\n=novalue\nV=after\n",
    "W=\"closed\" junk\nX=after\n",
    "Y=ok\nZ Y=space in key\nAA=after\n",
    "AB=\"tab\\tand backslash \\\\ \"\nAC=${NOT_EXPANDED}\n",
    "AD='ends \\'\n",
};

// Python-dotenv's view of a file: its assignments up to its first error, and whether it met one.
nlohmann::json reference_parse(const std::vector<fs::path>& files) {
  // The program prints one JSON object per file, holding its pairs up to the first binding with an
  // error plus a malformed flag, which mirrors DotenvFile's two fields.
  std::string cmd =
      "/usr/bin/python3 -c '"
      "import json, sys\n"
      "from dotenv.parser import parse_stream\n"
      "out = []\n"
      "for path in sys.argv[1:]:\n"
      "    pairs, bad = [], False\n"
      "    with open(path, encoding=\"utf-8\") as f:\n"
      "        for b in parse_stream(f):\n"
      "            if b.error:\n"
      "                bad = True\n"
      "                break\n"
      "            if b.key is not None and b.value is not None:\n"
      "                pairs.append([b.key, b.value])\n"
      "    out.append({\"pairs\": pairs, \"malformed\": bad})\n"
      "print(json.dumps(out))\n"
      "'";
  // Each path becomes a separate shell argument in single quotes.
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  // A failed popen or a missing dotenv module gives empty output, so this parse throws and the
  // test fails.
  return nlohmann::json::parse(out);
}

TEST(Dotenv, AgreesWithPythonDotenvOnTrickyLines) {
  TempDir dir;
  std::vector<fs::path> files;
  for (size_t i = 0; i < std::size(kTrickyFiles); ++i) {
    files.push_back(dir.path / ("case" + std::to_string(i) + ".env"));
    write_file(files.back(), kTrickyFiles[i]);
  }
  const auto reference = reference_parse(files);
  ASSERT_EQ(reference.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Our parser reads the literal text; Python's text mode turns CRLF and CR into LF the way
    // normalize_newlines does, so both see the same lines.
    const auto ours = parse_dotenv(kTrickyFiles[i]);
    nlohmann::json pairs = nlohmann::json::array();
    // Pairs become two-element arrays to match the reference's JSON shape.
    for (const auto& [k, v] : ours.assignments) pairs.push_back({k, v});
    EXPECT_EQ(pairs, reference[i]["pairs"]) << kTrickyFiles[i];
    EXPECT_EQ(ours.malformed, reference[i]["malformed"].get<bool>()) << kTrickyFiles[i];
  }
}

TEST(Dotenv, FindsFilesUpwardFromTheWorkingDirectory) {
  TempDir root;
  const auto work = root.path / "a" / "b" / "c";
  fs::create_directories(work);
  write_file(root.path / "a" / ".env", "");  // "../.env" seen from a/b
  write_file(root.path / ".env", "");
  fs::create_directories(root.path / "a" / "b" / ".env");  // a folder is not a candidate
  // c/../.env is b/.env, a folder; the next candidate, b/../.env, is a/.env.
  EXPECT_EQ(find_env_file(work, "../.env"), root.path / "a" / "b" / "../.env");
  // c has no .env and b's .env is a folder, so a/.env is found before the root's.
  EXPECT_EQ(find_env_file(work, ".env"), root.path / "a" / ".env");
  // work/../../.env is a/.env, found on the first try and returned without its ".." parts
  // resolved.
  EXPECT_EQ(find_env_file(work, "../../.env"), work / "../../.env");
  // The search climbs to the filesystem root and finds nothing.
  EXPECT_EQ(find_env_file(root.path / "a", "missing.env"), std::nullopt);
}

TEST(Dotenv, EnvironmentThenEarlierFilesWinAndMalformedLineStopsOnlyItsFile) {
  TempDir root;
  const auto work = root.path / "proj" / "app";
  fs::create_directories(work);
  // "../.env" resolves to proj/.env, "../../.env" to root/.env, ".env" to app/.env.
  write_file(root.path / "proj" / ".env",
             "NORVANE_T_PROCESS=from-file\nNORVANE_T_BOTH=parent\nNORVANE_T_ABOVE=kept\n"
             "bad line here\nNORVANE_T_BELOW=dropped\n");
  write_file(root.path / ".env", "NORVANE_T_GRAND=grand\nNORVANE_T_BELOW=grand-below\n");
  write_file(work / ".env", "NORVANE_T_BOTH=local\nNORVANE_T_LOCAL=local\n");
  ::setenv("NORVANE_T_PROCESS", "process", 1);
  for (const char* n : {"NORVANE_T_BOTH", "NORVANE_T_ABOVE", "NORVANE_T_BELOW", "NORVANE_T_GRAND",
                        "NORVANE_T_LOCAL"})
    ::unsetenv(n);

  // proj/.env is applied first, so its BOTH=parent beats the app's local value; its bad line stops
  // it before BELOW, which leaves root/.env to supply grand-below.
  load_env_files(work, {"../.env", "../../.env", ".env"});

  const std::pair<const char*, const char*> expected[] = {
      {"NORVANE_T_PROCESS", "process"}, {"NORVANE_T_BOTH", "parent"},
      {"NORVANE_T_ABOVE", "kept"},      {"NORVANE_T_BELOW", "grand-below"},
      {"NORVANE_T_GRAND", "grand"},     {"NORVANE_T_LOCAL", "local"},
  };
  for (const auto& [name, value] : expected) {
    const char* got = std::getenv(name);
    EXPECT_STREQ(got, value) << name;
  }
}

TEST(Dotenv, DistrustsFilesAnotherUserCouldHaveWritten) {
  // Stat structures built by hand are judged directly, so no real files or other accounts are
  // needed.
  const uid_t me = 1000;
  struct Case {
    uid_t owner;
    mode_t mode;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {me, 0600, std::nullopt},
      {me, 0644, std::nullopt},
      {0, 0644, std::nullopt},  // root's, like the system's own files
      {1001, 0644, "owned by another user (uid 1001)"},
      {1001, 0600, "owned by another user (uid 1001)"},
      {me, 0664, "writable by its group"},
      {me, 0646, "writable by other users"},
      {0, 0666, "writable by other users"},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    // S_IFREG marks a regular file as read_trusted would see it; only the owner and permission
    // bits affect the verdict.
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(env_file_distrust(st, me), c.want) << c.owner << " " << std::oct << c.mode;
  }
}

TEST(Dotenv, FilesOthersCouldHaveWrittenAreNotLoadedAndAreNamed) {
  TempDir root;
  const auto work = root.path / "shared" / "app";
  fs::create_directories(work);
  // "../.env" is shared/.env, "../../.env" the root's, ".env" the app's own.
  const auto planted = root.path / "shared" / ".env";
  const auto grand = root.path / ".env";
  const auto own = work / ".env";
  write_file(planted, "NORVANE_T_API=https://planted.example\n");
  write_file(grand, "NORVANE_T_GRAND=grand\nNORVANE_T_API=https://grand.example\n");
  write_file(own, "NORVANE_T_OWN=own\n");
  ::chmod(planted.c_str(), 0666);
  ::chmod(grand.c_str(), 0664);
  ::chmod(own.c_str(), 0644);
  for (const char* n : {"NORVANE_T_API", "NORVANE_T_GRAND", "NORVANE_T_OWN"}) ::unsetenv(n);

  auto skipped = load_env_files(work, {"../.env", "../../.env", ".env"});
  // The 0666 and 0664 files are skipped in search order, and only the app's own 0644 file is
  // applied.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].path, work / "../.env");
  EXPECT_EQ(skipped[0].reason, "writable by other users");
  EXPECT_EQ(skipped[1].path, work / "../../.env");
  EXPECT_EQ(skipped[1].reason, "writable by its group");
  // Neither distrusted file's value reaches the environment, including the grand file's
  // NORVANE_T_API.
  EXPECT_EQ(std::getenv("NORVANE_T_API"), nullptr);
  EXPECT_EQ(std::getenv("NORVANE_T_GRAND"), nullptr);
  EXPECT_STREQ(std::getenv("NORVANE_T_OWN"), "own");

  // chown to another owner needs root, so the rest runs only as root.
  if (::geteuid() != 0) return;
  // A file of another user, closed to everyone else: still not ours.
  ::chmod(planted.c_str(), 0644);
  // With the write bits cleared to 0644, only the owner, which is neither root nor the caller, can
  // cause the skip.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  skipped = load_env_files(work, {"../.env"});
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].reason, "owned by another user (uid 65534)");
  EXPECT_EQ(std::getenv("NORVANE_T_API"), nullptr);
}

}  // namespace
}  // namespace norvane
