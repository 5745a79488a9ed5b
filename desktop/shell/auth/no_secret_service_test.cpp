// No Secret Service can be reached: the session bus address points at nothing. Runs in a
// process of its own, since the bus connection is made once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/commands.h"
#include "auth/fake_backend.h"
#include "auth/secret_store.h"

namespace norvane {
namespace {

class NoSecretService : public ::testing::Test {
 protected:
  // Set before any test runs, so the one bus connection the process makes points at a path with no
  // bus behind it.
  static void SetUpTestSuite() {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/norvane-test-bus", 1);
  }
  void SetUp() override { setenv("VITE_API_BASE_URL", backend.base().c_str(), 1); }
  void TearDown() override { unsetenv("VITE_API_BASE_URL"); }

  // Checks only the prefix and that some reason follows, since the reason's wording depends on the
  // system.
  static void expect_init_failure(const std::string& error) {
    EXPECT_TRUE(error.starts_with("Keychain init failed: ")) << error;
    EXPECT_GT(error.size(), std::string("Keychain init failed: ").size()) << error;
  }

  fakes::FakeBackend backend;
  CurlHttpClient http;
};

TEST_F(NoSecretService, EveryStoreOperationFailsWithTheInitText) {
  auto read = read_secret(kAccessTokenAccount);
  ASSERT_FALSE(read.ok());
  expect_init_failure(read.error());
  // The reason is printed for the test log and not checked.
  std::printf("the error text: %s\n", read.error().c_str());

  auto write = store_secret(kAccessTokenAccount, "tok");
  ASSERT_FALSE(write.ok());
  expect_init_failure(write.error());
  // The token being written must not appear in the error text.
  EXPECT_EQ(write.error().find("tok"), std::string::npos);

  auto clear = clear_secret(kAccessTokenAccount);
  ASSERT_FALSE(clear.ok());
  expect_init_failure(clear.error());
}

TEST_F(NoSecretService, CommandsReportTheFailureAndKeepTheCache) {
  AuthState empty;
  auto got = get_access_token(empty);
  ASSERT_FALSE(got.ok());
  expect_init_failure(got.error());

  auto set = set_access_token(empty, " tok ");
  ASSERT_FALSE(set.ok());
  expect_init_failure(set.error());
  // A failed write leaves an empty cache empty.
  EXPECT_EQ(empty.cached_token(), std::nullopt);

  AuthState cached;
  cached.set_cached_token("cached");
  auto set_over = set_access_token(cached, "new");
  ASSERT_FALSE(set_over.ok());
  EXPECT_EQ(cached.cached_token(), "cached");
  // The cache alone answers without the store.
  auto from_cache = get_access_token(cached);
  ASSERT_TRUE(from_cache.ok());
  EXPECT_EQ(from_cache.value(), "cached");
}

// With no cached token the store must be read, and that failure ends logout before anything is
// sent to the backend.
TEST_F(NoSecretService, LogoutWithoutCachedTokenSendsNothing) {
  AuthState empty;
  auto r = logout(empty, http);
  ASSERT_FALSE(r.ok());
  expect_init_failure(r.error());
  EXPECT_TRUE(backend.seen().empty());
}

TEST_F(NoSecretService, LogoutWithCachedTokenTellsTheBackendButKeepsTheCache) {
  AuthState cached;
  cached.set_cached_token("cached");
  // With a cached token the backend is told, but the store could not be cleared, so the call fails
  // and the cache is kept.
  auto r = logout(cached, http);
  ASSERT_FALSE(r.ok());
  expect_init_failure(r.error());
  ASSERT_EQ(backend.seen().size(), 1u);
  EXPECT_EQ(backend.seen()[0].authorization, "Bearer cached");
  EXPECT_EQ(cached.cached_token(), "cached");
}

}  // namespace
}  // namespace norvane
