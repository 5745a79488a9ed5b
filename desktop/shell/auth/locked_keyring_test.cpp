// A real Secret Service whose keyring gets locked (gnome-keyring on a private session bus:
// with-keyring). Every store operation must fail at once with a clear text instead of asking to
// unlock, and the commands report it. Runs in a process of its own: the lock is for the session.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "auth/commands.h"
#include "auth/fake_backend.h"
#include "auth/secret_store.h"

namespace norvane {
namespace {

const std::string kLocked = "the keyring is locked; unlock it and try again";

// Stands in for the desktop's prompter on the test bus: it takes the prompter's name before the
// keyring would start the real one and notes every call the keyring makes to show a prompt. Such
// calls go unanswered here, so an operation that asked to unlock would fail the test.
class PrompterWatch {
 public:
  PrompterWatch() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    filter_ = g_dbus_connection_add_filter(bus_, &PrompterWatch::filter, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  ~PrompterWatch() {
    if (bus_ == nullptr) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  bool owned() const { return owned_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* path = g_dbus_message_get_path(message);
      const char* member = g_dbus_message_get_member(message);
      auto* watch = static_cast<PrompterWatch*>(self);
      std::lock_guard lock(watch->mu_);
      watch->calls_.push_back(std::string(path ? path : "") + " " + (member ? member : ""));
    }
    return message;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  bool owned_ = false;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class LockedKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prompter = new PrompterWatch();
    ASSERT_TRUE(prompter->owned());
    // Stored while the keyring is open, so a locked item is there to be found.
    ASSERT_TRUE(store_secret(kAccessTokenAccount, "tok-stored").ok());
    ASSERT_EQ(read_secret(kAccessTokenAccount).value(), "tok-stored");
    const int status = std::system(
        "gdbus call --session --dest org.freedesktop.secrets --object-path "
        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
        "\"['/org/freedesktop/secrets/aliases/default']\" >/dev/null");
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() {
    delete prompter;
    prompter = nullptr;
  }
  void SetUp() override { setenv("VITE_API_BASE_URL", backend.base().c_str(), 1); }
  void TearDown() override {
    unsetenv("VITE_API_BASE_URL");
    EXPECT_EQ(prompter->calls(), std::vector<std::string>{}) << "asked the user to unlock";
  }

  static PrompterWatch* prompter;

  fakes::FakeBackend backend;
  CurlHttpClient http;
};
PrompterWatch* LockedKeyring::prompter = nullptr;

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
