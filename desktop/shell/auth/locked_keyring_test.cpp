// A real Secret Service whose keyring gets locked (gnome-keyring on a private session bus:
// with-keyring). Every store operation must fail at once with a clear text instead of asking to
// unlock, and the commands report it. Runs in a process of its own: the lock is for the session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth/commands.h"
#include "auth/fake_backend.h"
#include "auth/secret_store.h"

namespace norvane {
namespace {

const std::string kLocked = "the keyring is locked; unlock it and try again";

class LockedKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Stored while the keyring is open, so a locked item is there to be found.
    ASSERT_TRUE(store_secret(kAccessTokenAccount, "tok-stored").ok());
    ASSERT_EQ(read_secret(kAccessTokenAccount).value(), "tok-stored");
    const int status = std::system(
        "gdbus call --session --dest org.freedesktop.secrets --object-path "
        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
        "\"['/org/freedesktop/secrets/aliases/default']\" >/dev/null");
    ASSERT_EQ(status, 0);
  }
  void SetUp() override { setenv("VITE_API_BASE_URL", backend.base().c_str(), 1); }
  void TearDown() override { unsetenv("VITE_API_BASE_URL"); }

  fakes::FakeBackend backend;
  CurlHttpClient http;
};

TEST_F(LockedKeyring, EveryStoreOperationFailsWithTheLockedText) {
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  };
  const Case cases[] = {
      {"read", read_secret(kAccessTokenAccount).error(), "Keychain read failed: " + kLocked},
      {"write", store_secret(kAccessTokenAccount, "tok-new").error(),
       "Keychain write failed: " + kLocked},
      {"delete", clear_secret(kAccessTokenAccount).error(), "Keychain delete failed: " + kLocked},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST_F(LockedKeyring, CommandsReportItAndKeepTheCache) {
  AuthState empty;
  auto got = get_access_token(empty);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Keychain read failed: " + kLocked);

  AuthState cached;
  cached.set_cached_token("cached");
  auto set = set_access_token(cached, "new");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "Keychain write failed: " + kLocked);
  EXPECT_EQ(cached.cached_token(), "cached");

  // Sign-out tells the backend, but may not claim the stored token is gone.
  auto out = logout(cached, http);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Keychain delete failed: " + kLocked);
  ASSERT_EQ(backend.seen().size(), 1u);
  EXPECT_EQ(backend.seen()[0].authorization, "Bearer cached");
  EXPECT_EQ(cached.cached_token(), "cached");
}

}  // namespace
}  // namespace norvane
