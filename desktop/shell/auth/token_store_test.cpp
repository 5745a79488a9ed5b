// Runs against a real Secret Service (gnome-keyring on a private session bus: with-keyring).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "auth/commands.h"
#include "auth/secret_store.h"
#include "auth/token.h"

namespace norvane {
namespace {

struct Run {
  int status;
  std::string out;
};

// Runs a shell command: another process, whose view of the Secret Service shares nothing with
// this process's connection.
Run run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const char kLookup[] = "secret-tool lookup service com.norvane.app account access_token";
// secret-tool stores what its standard input holds.
std::string store_from(const char* printf_text) {
  return std::string("printf '") + printf_text +
         "' | secret-tool store --label=other service com.norvane.app account access_token";
}

std::optional<std::string> stored() {
  auto r = read_secret(kAccessTokenAccount);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::nullopt;
}

class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clear_secret(kAccessTokenAccount).ok()); }
};

TEST_F(SecretStore, StoresReadsReplacesAndDeletesOneItem) {
  EXPECT_EQ(stored(), std::nullopt);

  ASSERT_TRUE(store_secret(kAccessTokenAccount, "first").ok());
  EXPECT_EQ(stored(), "first");
  // Another process finds the item by its service and account attributes.
  EXPECT_EQ(run(kLookup).out, "first");

  ASSERT_TRUE(store_secret(kAccessTokenAccount, "t\xC3\xB6k\xE2\x82\xAC\nline2").ok());
  EXPECT_EQ(stored(), "t\xC3\xB6k\xE2\x82\xAC\nline2");  // replaced, bytes kept exactly
  EXPECT_EQ(
      run("secret-tool search --all service com.norvane.app 2>/dev/null | grep -c '^label'").out,
      "1\n");  // still one item

  // Other accounts are other items.
  ASSERT_TRUE(store_secret("other_account", "x").ok());
  ASSERT_TRUE(clear_secret("other_account").ok());
  EXPECT_EQ(stored(), "t\xC3\xB6k\xE2\x82\xAC\nline2");

  ASSERT_TRUE(clear_secret(kAccessTokenAccount).ok());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_NE(run(kLookup).status, 0);
  // Removing what is not there succeeds.
  EXPECT_TRUE(clear_secret(kAccessTokenAccount).ok());
}

TEST_F(SecretStore, ReadsAnItemWrittenByAnotherProcess) {
  ASSERT_EQ(run(store_from("from-elsewhere")).status, 0);
  EXPECT_EQ(stored(), "from-elsewhere");

  ASSERT_EQ(run(store_from("\\377\\376")).status, 0);  // bytes that are not UTF-8
  auto r = read_secret(kAccessTokenAccount);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Keychain read failed: the stored value is not UTF-8 text");
}

TEST_F(SecretStore, CurrentTokenComesFromTheStoreOnceThenFromTheCache) {
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "kept").ok());
  AuthState fresh;  // a new start: empty cache
  auto first = get_access_token(fresh);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), "kept");
  EXPECT_EQ(fresh.cached_token(), "kept");

  // Removed behind the program's back: the cache still answers.
  ASSERT_EQ(run("secret-tool clear service com.norvane.app account access_token").status, 0);
  auto second = get_access_token(fresh);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), "kept");

  AuthState empty;
  auto none = current_access_token(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), std::nullopt);
  EXPECT_EQ(empty.cached_token(), std::nullopt);
}

TEST_F(SecretStore, SetAccessTokenTrimsAndRefusesBlanks) {
  AuthState auth;
  ASSERT_TRUE(set_access_token(auth, "  tok  ").ok());
  EXPECT_EQ(stored(), "tok");
  EXPECT_EQ(auth.cached_token(), "tok");

  for (const char* blank : {"", "   ", " \t\r\n "}) {
    auto r = set_access_token(auth, blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Empty access token");
    EXPECT_EQ(stored(), "tok");
    EXPECT_EQ(auth.cached_token(), "tok");
  }

  ASSERT_TRUE(store_access_token_value(auth, "\nnext\t").ok());
  EXPECT_EQ(stored(), "next");
  EXPECT_EQ(auth.cached_token(), "next");
}

}  // namespace
}  // namespace norvane
