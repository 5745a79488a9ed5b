// The whole browser sign-in and sign-out against a fake backend on loopback, the real callback
// listener on 127.0.0.1:8742 and a real Secret Service (with-keyring). A test double plays the
// browser: it requests the callback address as a browser sent back by the backend would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "auth/commands.h"
#include "auth/fake_backend.h"
#include "auth/oauth_listener.h"
#include "auth/secret_store.h"
#include "auth/sign_in_steps.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

struct BrowserVisit {
  int status = 0;  // 0: no answer
  std::string body;
  std::string content_type;
};

// Requests `target` on the callback port with a plain GET, as a browser does.
BrowserVisit visit(const std::string& target, const std::string& method = "GET") {
  httplib::Client client("127.0.0.1", kCallbackPort);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  auto res = method == "POST" ? client.Post(target.c_str(), "x=1", "text/plain")
                              : client.Get(target.c_str());
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// The browser double: records each address it was asked to open and runs `act` for it on a
// thread of its own, since a real browser also answers the sign-in page in its own time.
class PlayBrowser : public BrowserOpener {
 public:
  explicit PlayBrowser(std::function<void(const std::string&)> act) : act_(std::move(act)) {}
  ~PlayBrowser() override { join(); }

  Status open(const std::string& url) override {
    opened.push_back(url);
    if (!refuse.empty()) return Error{refuse};
    threads_.emplace_back(act_, url);
    return ok_status();
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::string> opened;
  std::string refuse;  // when set: the system's error text for the failed open

 private:
  std::function<void(const std::string&)> act_;
  std::vector<std::thread> threads_;
};

// A TCP socket and the address 127.0.0.1:8742, for tests that bind or connect by hand.
struct CallbackSocket {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{AF_INET, htons(kCallbackPort), {htonl(INADDR_LOOPBACK)}, {}};

  CallbackSocket() {
    // As the listener does: connections of earlier tests that linger do not block the bind.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  ~CallbackSocket() { close(fd); }
  bool bind_port() { return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }
  bool connect_port() { return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }
};

// True when 127.0.0.1:8742 can be bound: no listener left behind.
bool callback_port_free() {
  return CallbackSocket().bind_port();
}

std::optional<std::string> stored() {
  auto r = read_secret(kAccessTokenAccount);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::nullopt;
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VITE_API_BASE_URL", (backend.base() + "/").c_str(), 1);
    ASSERT_TRUE(store_secret(kAccessTokenAccount, "old-token").ok());
    auth.set_cached_token("old-token");
  }
  void TearDown() override {
    unsetenv("VITE_API_BASE_URL");
    EXPECT_TRUE(callback_port_free()) << "the callback listener was left open";
  }

  // A failed attempt leaves the token where it was.
  void expect_unchanged() {
    EXPECT_EQ(auth.cached_token(), "old-token");
    EXPECT_EQ(stored(), "old-token");
  }

  fakes::FakeBackend backend;
  CurlHttpClient http;
  AuthState auth;
  BrowserVisit page;
};

TEST_F(SignIn, ExchangesTheCodeThenStoresAndCachesTheToken) {
  backend.answer("/auth/callback", {200, R"({"access_token":" tok-new ","user":{"id":1}})"});
  PlayBrowser browser(
      [&](const std::string&) { page = visit("/callback?code=abc%2Fdef&state=x"); });

  auto r = login(auth, {http, browser, 10s});
  browser.join();
  ASSERT_TRUE(r.ok()) << r.error();

  ASSERT_EQ(browser.opened, std::vector<std::string>{"https://id.example/authorize?s=1"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "Signed in. You can close this tab and return to Norvane.");
  EXPECT_EQ(page.content_type, "text/plain; charset=utf-8");

  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target,
            "/auth/authorize-url?redirect_uri=http%3A%2F%2F127.0.0.1%3A8742%2Fcallback");
  EXPECT_EQ(seen[0].authorization, std::nullopt);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/auth/callback");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"code":"abc/def","redirect_uri":"http://127.0.0.1:8742/callback"})");
  EXPECT_EQ(seen[1].authorization, std::nullopt);

  // Kept exactly as the backend sent it.
  EXPECT_EQ(auth.cached_token(), " tok-new ");
  EXPECT_EQ(stored(), " tok-new ");
}

TEST_F(SignIn, FailuresLeaveTheTokenAndReleaseThePort) {
  struct Case {
    const char* name;
    std::optional<fakes::FakeBackend::Answer> authorize;  // replaces the default answers when set
    std::optional<fakes::FakeBackend::Answer> exchange;
    const char* callback;  // nullptr: the browser never comes back
    std::string error;
    bool browser_opened;
  };
  const Case cases[] = {
      {"authorize answer is not JSON",
       fakes::FakeBackend::Answer{502, "<html>bad gateway</html>"},
       {},
       nullptr,
       "Invalid authorize URL response: error decoding response body: invalid JSON at byte 1",
       false},
      {"authorize answer has no url",
       fakes::FakeBackend::Answer{200, R"({"detail":"nope"})"},
       {},
       nullptr,
       "Invalid authorize URL response: error decoding response body: missing field `url`",
       false},
      {"authorize url is not a web address",
       fakes::FakeBackend::Answer{200, R"({"url":"file:///etc/passwd"})"},
       {},
       nullptr,
       "Could not open browser: not an http or https address",
       false},
      {"first request carries no code", {}, {}, "/favicon.ico", "Missing authorization code", true},
      {"callback without query", {}, {}, "/callback", "Missing authorization code", true},
      {"exchange refused",
       {},
       fakes::FakeBackend::Answer{401, R"({"detail":"invalid code"})"},
       "/callback?code=abc",
       "Invalid token response: error decoding response body: missing field `access_token`",
       true},
      {"token answer cut short",
       {},
       fakes::FakeBackend::Answer{200, R"({"access_token":"sekrit-tok)"},
       "/callback?code=abc",
       "Invalid token response: error decoding response body: invalid JSON at byte 28",
       true},
      {"browser never returns", {}, {}, nullptr, "OAuth callback timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeBackend fresh;
    setenv("VITE_API_BASE_URL", fresh.base().c_str(), 1);
    if (c.authorize) fresh.answer("/auth/authorize-url", *c.authorize);
    if (c.exchange) fresh.answer("/auth/callback", *c.exchange);
    page = {};
    PlayBrowser browser([&](const std::string&) {
      if (c.callback) page = visit(c.callback);
    });

    auto r = login(auth, {http, browser, c.callback ? 10s : 300ms});
    browser.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().find("sekrit"), std::string::npos);
    EXPECT_EQ(browser.opened.empty(), !c.browser_opened);
    // The page is served even when the request carried no code.
    if (c.callback) {
      EXPECT_EQ(page.status, 200);
    }
    expect_unchanged();
    EXPECT_TRUE(callback_port_free());
  }
}

TEST_F(SignIn, BackendDownFailsBeforeTheBrowserOpens) {
  backend.stop();
  PlayBrowser browser([](const std::string&) {});
  auto r = login(auth, {http, browser, 10s});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to fetch authorize URL: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("Failed to fetch authorize URL: ").size());
  EXPECT_TRUE(browser.opened.empty());
  expect_unchanged();
}

TEST_F(SignIn, ExchangeThatCannotBeCompleted) {
  // The backend goes away while the user is in the browser.
  PlayBrowser browser([&](const std::string&) {
    backend.stop();
    page = visit("/callback?code=abc");
  });
  auto r = login(auth, {http, browser, 10s});
  browser.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Token exchange failed: ")) << r.error();
  EXPECT_EQ(page.status, 200);
  expect_unchanged();
}

TEST_F(SignIn, BrowserThatCannotBeOpenedClosesTheListener) {
  PlayBrowser browser([](const std::string&) {});
  browser.refuse = "No application is registered as handling this file";
  auto r = login(auth, {http, browser, 10s});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Could not open browser: No application is registered as handling this file");
  expect_unchanged();
}

TEST_F(SignIn, PortAlreadyTakenFailsAfterTheBrowserOpened) {
  std::optional<CallbackSocket> other(std::in_place);
  ASSERT_TRUE(other->bind_port());
  ASSERT_EQ(listen(other->fd, 1), 0);

  PlayBrowser browser([](const std::string&) {});
  auto r = login(auth, {http, browser, 10s});
  other.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not start OAuth loopback server: Address already in use");
  EXPECT_EQ(browser.opened.size(), 1u);
  expect_unchanged();
}

TEST_F(SignIn, SecondSignInWhileTheFirstWaitsBringsTheBrowserBackForTheFirst) {
  std::promise<void> first_waiting;
  PlayBrowser first_browser([&](const std::string&) { first_waiting.set_value(); });
  auto first = std::async(std::launch::async, [&] {
    return login(auth, {http, first_browser, 10s});
  });
  first_waiting.get_future().wait();

  PlayBrowser second_browser([&](const std::string&) {});
  auto second = login(auth, {http, second_browser, 10s});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Could not start OAuth loopback server: Address already in use");
  EXPECT_EQ(second_browser.opened.size(), 1u);

  // The user finishes in the browser the second attempt opened: the first attempt receives it.
  page = visit("/callback?code=late");
  auto r = first.get();
  first_browser.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(auth.cached_token(), "tok-from-backend");
  EXPECT_EQ(backend.seen().back().body,
            R"({"code":"late","redirect_uri":"http://127.0.0.1:8742/callback"})");
}

TEST(CallbackListener, AnswersOneRequestOfAnyMethodThenCloses) {
  auto listener = OAuthListener::start(kCallbackPort);
  ASSERT_TRUE(listener.ok()) << listener.error();
  // The request may arrive before anyone waits; it is kept.
  BrowserVisit first = visit("/elsewhere?code=a+b%20c&code=z", "POST");
  auto code = listener.value()->wait_for_code(5s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(code.value(), "a+b c");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kSignedInPage);
  // Closed: nothing answers a second request.
  EXPECT_EQ(visit("/callback?code=again").status, 0);
  EXPECT_TRUE(callback_port_free());
}

TEST(CallbackListener, TimesOutAndClosesWithoutARequest) {
  auto r = wait_for_oauth_code(kCallbackPort, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OAuth callback timed out");
  EXPECT_TRUE(callback_port_free());
}

TEST(CallbackListener, ClosingWithAnIdleConnectionOpenDoesNotHang) {
  auto listener = OAuthListener::start(kCallbackPort);
  ASSERT_TRUE(listener.ok());
  // A connection that never sends a request is no callback.
  std::optional<CallbackSocket> idle(std::in_place);
  ASSERT_TRUE(idle->connect_port());
  auto r = listener.value()->wait_for_code(200ms);
  idle.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OAuth callback timed out");
  EXPECT_TRUE(callback_port_free());
}

class SignOut : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VITE_API_BASE_URL", backend.base().c_str(), 1);
    ASSERT_TRUE(clear_secret(kAccessTokenAccount).ok());
  }
  void TearDown() override { unsetenv("VITE_API_BASE_URL"); }

  // Signs out and returns the Authorization header the backend saw.
  std::optional<std::string> sign_out_and_expect_signed_out() {
    auto r = logout(auth, http);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(auth.cached_token(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    auto seen = backend.seen();
    if (seen.empty()) return std::nullopt;
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/auth/logout");
    EXPECT_EQ(seen[0].body, "");
    return seen[0].authorization;
  }

  fakes::FakeBackend backend;
  CurlHttpClient http;
  AuthState auth;
};

TEST_F(SignOut, WithoutAnyTokenSendsNoAuthorization) {
  EXPECT_EQ(sign_out_and_expect_signed_out(), std::nullopt);
  EXPECT_EQ(backend.seen().size(), 1u);
}

TEST_F(SignOut, SendsTheCachedTokenElseTheStoredOne) {
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "stored").ok());
  auth.set_cached_token("cached");
  EXPECT_EQ(sign_out_and_expect_signed_out(), "Bearer cached");

  fakes::FakeBackend again;
  setenv("VITE_API_BASE_URL", again.base().c_str(), 1);
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "stored").ok());
  AuthState fresh;
  ASSERT_TRUE(logout(fresh, http).ok());
  ASSERT_EQ(again.seen().size(), 1u);
  EXPECT_EQ(again.seen()[0].authorization, "Bearer stored");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SignOut, BackendDownOrFailingStillSignsOut) {
  backend.answer("/auth/logout", {500, R"({"detail":"boom"})"});
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "stored").ok());
  auth.set_cached_token("stored");
  EXPECT_EQ(sign_out_and_expect_signed_out(), "Bearer stored");

  backend.stop();
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "stored").ok());
  auth.set_cached_token("stored");
  ASSERT_TRUE(logout(auth, http).ok());
  EXPECT_EQ(auth.cached_token(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace norvane
