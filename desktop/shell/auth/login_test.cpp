// The whole browser sign-in and sign-out against a fake backend on loopback, the real callback
// listener on 127.0.0.1:8742 and a real Secret Service (with-keyring). A test double plays the
// browser: it requests the callback address as a browser sent back by the backend would, with
// the state the sign-in address carried.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/commands.h"
#include "auth/fake_backend.h"
#include "auth/oauth_listener.h"
#include "auth/secret_store.h"
#include "auth/sign_in_steps.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// What the browser double got back from the callback port; a default value (status 0, empty body
// and type) stands for a request that got no answer, as when the listener has already closed the
// port.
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
  // Only "POST" sends a body, and any other method string is sent as GET, so the strays below can
  // choose between just these two.
  auto res = method == "POST" ? client.Post(target.c_str(), "x=1", "text/plain")
                              : client.Get(target.c_str());
  // A refused connection or a timeout gives no response at all, which becomes the all-empty visit
  // with status 0.
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// The state a sign-in address carries (the fake backend passes the authorize request's on).
std::string state_in(const std::string& url) {
  // Takes the text after the first "state=" up to the next '&' or the end, and 6 is the length of
  // "state=": for "…authorize?s=1&state=abc&x=2" the result is "abc", and an address without
  // "state=" gives an empty string.
  const auto at = url.find("state=");
  if (at == std::string::npos) return "";
  const auto end = url.find('&', at);
  return url.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// The callback a backend sends the browser to after signing in at `url`.
std::string callback_for(const std::string& url, const std::string& code) {
  // The code goes into the target as given, without percent-encoding.
  return "/callback?code=" + code + "&state=" + state_in(url);
}

// The browser double: records each address it was asked to open and runs `act` for it on a
// thread of its own, since a real browser also answers the sign-in page in its own time.
class PlayBrowser : public BrowserOpener {
 public:
  explicit PlayBrowser(std::function<void(const std::string&)> act) : act_(std::move(act)) {}
  // Joins on destruction so no act thread outlives the locals its lambda captured by reference.
  ~PlayBrowser() override { join(); }

  Status open(const std::string& url) override {
    opened.push_back(url);
    // A refused open still records the address but starts no thread, as when the system cannot
    // launch a browser.
    if (!refuse.empty()) return Error{refuse};
    // Each act runs on a thread of its own, so login keeps waiting on the listener while the
    // double visits the callback.
    threads_.emplace_back(act_, url);
    return ok_status();
  }
  // Must run before the test reads anything an act writes, such as page or answers, since those
  // are written on the act threads.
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
  // Returns false on any bind error, including the port still being held by a listener.
  bool bind_port() { return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }
  bool connect_port() { return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }
};

// True when 127.0.0.1:8742 can be bound: no listener left behind.
bool callback_port_free() {
  // The probe socket is closed as soon as this expression ends, so the check itself leaves the
  // port free.
  return CallbackSocket().bind_port();
}

// Fails the current test if the store errors; an absent item gives nullopt, which is how the
// sign-out tests see a deletion.
std::optional<std::string> stored() {
  auto r = read_secret(kAccessTokenAccount);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::nullopt;
}

// Each test starts signed in, with "old-token" both stored and cached, so expect_unchanged can
// tell whether a failed attempt touched either one.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base address ends in a slash here, while the other fixtures and the failure cases set it
    // without one; the targets the backend sees are still expected as "/auth/…".
    setenv("VITE_API_BASE_URL", (backend.base() + "/").c_str(), 1);
    ASSERT_TRUE(store_secret(kAccessTokenAccount, "old-token").ok());
    auth.set_cached_token("old-token");
  }
  void TearDown() override {
    unsetenv("VITE_API_BASE_URL");
    // Every test must leave the port bindable, since the next test's listener binds the same port.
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
  // The token carries spaces so the checks at the end can show it is cached and stored untrimmed.
  backend.answer("/auth/callback", {200, R"({"access_token":" tok-new ","user":{"id":1}})"});
  PlayBrowser browser([&](const std::string& url) {
    // The code is sent percent-encoded as "abc%2Fdef"; the exchange body below expects it decoded
    // to "abc/def".
    page = visit("/callback?code=abc%2Fdef&state=" + state_in(url));
  });

  auto r = login(auth, {http, browser, 10s});
  // Joined before page is read, since the visit wrote it on the browser thread.
  browser.join();
  ASSERT_TRUE(r.ok()) << r.error();

  ASSERT_EQ(browser.opened.size(), 1u);
  const std::string state = state_in(browser.opened[0]);
  // The fake backend answers the authorize request with this address plus the state it was given,
  // so the exact match shows the state reached the browser unchanged.
  EXPECT_EQ(browser.opened[0], "https://id.example/authorize?s=1&state=" + state);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "Signed in. You can close this tab and return to Norvane.");
  EXPECT_EQ(page.content_type, "text/plain; charset=utf-8");

  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // The authorize target carries the percent-encoded redirect URI, the state and the challenge in
  // this order; the challenge is cut out up to the next '&' so the whole target can then be
  // compared exactly.
  const std::string prefix =
      "/auth/authorize-url?redirect_uri=http%3A%2F%2F127.0.0.1%3A8742%2Fcallback&state=" + state +
      "&code_challenge=";
  ASSERT_EQ(seen[0].target.substr(0, prefix.size()), prefix) << seen[0].target;
  const std::string challenge =
      seen[0].target.substr(prefix.size(), seen[0].target.find('&', prefix.size()) - prefix.size());
  EXPECT_EQ(seen[0].target, prefix + challenge + "&code_challenge_method=S256");
  // Both state and verifier are expected to be 43 characters, the length of 32 bytes in unpadded
  // base64url.
  EXPECT_EQ(state.size(), 43u);
  // No Authorization header goes out with the authorize request, although a token is cached.
  EXPECT_EQ(seen[0].authorization, std::nullopt);

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/auth/callback");
  EXPECT_EQ(seen[1].content_type, "application/json");
  const std::string verifier =
      nlohmann::json::parse(seen[1].body).value("code_verifier", std::string());
  // Compared as exact JSON text, so key order and the lack of spaces both matter.
  EXPECT_EQ(seen[1].body, R"({"code":"abc/def","redirect_uri":"http://127.0.0.1:8742/callback",)"
                          R"("code_verifier":")" +
                              verifier + R"("})");
  // The verifier answers the challenge, and travelled nowhere but in the exchange.
  EXPECT_EQ(verifier.size(), 43u);
  // The S256 challenge computed from the verifier must equal the one the authorize request
  // carried.
  EXPECT_EQ(code_challenge_s256(verifier), challenge);
  EXPECT_EQ(seen[0].target.find(verifier), std::string::npos);
  EXPECT_EQ(browser.opened[0].find(verifier), std::string::npos);
  EXPECT_EQ(seen[1].authorization, std::nullopt);

  // Kept exactly as the backend sent it.
  EXPECT_EQ(auth.cached_token(), " tok-new ");
  EXPECT_EQ(stored(), " tok-new ");
}

TEST_F(SignIn, StrayRequestsAndPlantedCodesDoNotEndTheWait) {
  struct Stray {
    std::string method, target;
    int status;
  };
  std::vector<Stray> strays;
  std::vector<BrowserVisit> answers;
  PlayBrowser browser([&](const std::string& url) {
    const std::string state = state_in(url);
    // Each stray goes out before the real callback: 404 for any other path, 405 for a POST to the
    // callback path, 400 for a callback whose state is missing, empty, one character short, one
    // too long, or a guess of the same length.
    strays = {
        {"GET", "/favicon.ico", 404},
        {"GET", "/", 404},
        {"GET", "/callback/x?code=evil&state=" + state, 404},
        {"POST", "/callback?code=evil&state=" + state, 405},
        // Another account's code delivered by some other program, with no or a guessed state.
        {"GET", "/callback?code=evil", 400},
        {"GET", "/callback?code=evil&state=", 400},
        {"GET", "/callback?code=evil&state=" + state.substr(1), 400},
        {"GET", "/callback?code=evil&state=" + state + "x", 400},
        {"GET", "/callback?code=evil&state=" + std::string(43, 'A'), 400},
    };
    // The visits run in order on the browser thread, so the good callback arrives only after every
    // stray was answered, and the listener must still be waiting by then.
    for (auto& s : strays) answers.push_back(visit(s.target, s.method));
    page = visit(callback_for(url, "good"));
  });

  auto r = login(auth, {http, browser, 10s});
  browser.join();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(answers.size(), strays.size());
  for (std::size_t i = 0; i < strays.size(); ++i) {
    EXPECT_EQ(answers[i].status, strays[i].status) << strays[i].method << " " << strays[i].target;
    if (strays[i].status == 400) {
      // Each wrong-state refusal shows the foreign-callback page, not the signed-in page.
      EXPECT_EQ(answers[i].body, kForeignCallbackPage) << strays[i].target;
    }
  }
  EXPECT_EQ(page.status, 200);
  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["code"], "good") << "no planted code exchanged";
  // No exchange answer is set here, so the token is the one the fake backend gives by default.
  EXPECT_EQ(auth.cached_token(), "tok-from-backend");
}

TEST_F(SignIn, FailuresLeaveTheTokenAndReleaseThePort) {
  struct Case {
    const char* name;
    // Unset answers leave the fresh backend's defaults in place.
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
      {"our callback carries no code",
       {},
       {},
       "/callback?state={state}",
       "Missing authorization code",
       true},
      {"sign-in refused at the backend",
       {},
       {},
       "/callback?error=access_denied&state={state}",
       "Missing authorization code",
       true},
      {"exchange refused",
       {},
       fakes::FakeBackend::Answer{401, R"({"detail":"invalid code"})"},
       "/callback?code=abc&state={state}",
       "Invalid token response: error decoding response body: missing field `access_token`",
       true},
      {"token answer cut short",
       {},
       fakes::FakeBackend::Answer{200, R"({"access_token":"sekrit-tok)"},
       "/callback?code=abc&state={state}",
       "Invalid token response: error decoding response body: invalid JSON at byte 28",
       true},
      {"browser never returns", {}, {}, nullptr, "OAuth callback timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own backend, so answers and recorded requests don't carry over from one
    // case to the next.
    fakes::FakeBackend fresh;
    setenv("VITE_API_BASE_URL", fresh.base().c_str(), 1);
    if (c.authorize) fresh.answer("/auth/authorize-url", *c.authorize);
    if (c.exchange) fresh.answer("/auth/callback", *c.exchange);
    page = {};
    PlayBrowser browser([&](const std::string& url) {
      if (!c.callback) return;
      std::string target = c.callback;
      // Replaces the first "{state}" (7 characters) with the state the sign-in address carried.
      target.replace(target.find("{state}"), 7, state_in(url));
      page = visit(target);
    });

    // A case whose browser never comes back waits only 300ms, so the timeout case ends quickly.
    auto r = login(auth, {http, browser, c.callback ? 10s : 300ms});
    browser.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The cut-short token "sekrit-tok" must not appear in any error text.
    EXPECT_EQ(r.error().find("sekrit"), std::string::npos);
    EXPECT_EQ(browser.opened.empty(), !c.browser_opened);
    // The page is served even when the request carried no code.
    if (c.callback) {
      EXPECT_EQ(page.status, 200);
    }
    expect_unchanged();
    // Checked inside the loop because the next case binds the same port again.
    EXPECT_TRUE(callback_port_free());
  }
}

TEST_F(SignIn, BackendDownFailsBeforeTheBrowserOpens) {
  // With the backend stopped, fetching the authorize address fails and login must return before
  // the browser opens.
  backend.stop();
  PlayBrowser browser([](const std::string&) {});
  auto r = login(auth, {http, browser, 10s});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to fetch authorize URL: ")) << r.error();
  // Some reason must follow the fixed prefix.
  EXPECT_GT(r.error().size(), std::string("Failed to fetch authorize URL: ").size());
  EXPECT_TRUE(browser.opened.empty());
  expect_unchanged();
}

TEST_F(SignIn, ExchangeThatCannotBeCompleted) {
  // The backend goes away while the user is in the browser.
  PlayBrowser browser([&](const std::string& url) {
    // Stopping the backend before the visit makes only the exchange fail; the callback page is
    // still served with 200.
    backend.stop();
    page = visit(callback_for(url, "abc"));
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
  // The system's error text is passed through after the fixed prefix.
  EXPECT_EQ(r.error(),
            "Could not open browser: No application is registered as handling this file");
  expect_unchanged();
}

TEST_F(SignIn, PortHeldByAnotherProgramFailsWithoutOpeningTheBrowser) {
  // Whoever holds the port would receive the code: the browser must not be sent there.
  std::optional<CallbackSocket> other(std::in_place);
  ASSERT_TRUE(other->bind_port());
  ASSERT_EQ(listen(other->fd, 1), 0);

  PlayBrowser browser([](const std::string&) {});
  auto r = login(auth, {http, browser, 10s});
  // Released before the checks so TearDown finds the port free.
  other.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not start OAuth loopback server: Address already in use");
  EXPECT_TRUE(browser.opened.empty());
  // An authorize request may have gone out, but no code exchange may have been tried.
  for (auto& seen : backend.seen()) EXPECT_NE(seen.target, "/auth/callback");
  expect_unchanged();
}

TEST_F(SignIn, SecondSignInWhileTheFirstWaitsFailsAndTheFirstKeepsWaiting) {
  // Hands the first attempt's sign-in address to the test thread, which shows the first listener
  // is bound and its browser was opened.
  std::promise<std::string> first_url;
  PlayBrowser first_browser([&](const std::string& url) { first_url.set_value(url); });
  // std::launch::async runs the first login on its own thread, so this thread can start the second
  // one while the first waits.
  auto first = std::async(std::launch::async, [&] {
    return login(auth, {http, first_browser, 10s});
  });
  const std::string url = first_url.get_future().get();

  PlayBrowser second_browser([&](const std::string&) {});
  auto second = login(auth, {http, second_browser, 10s});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Could not start OAuth loopback server: Address already in use");
  EXPECT_TRUE(second_browser.opened.empty());

  // The user finishes in the browser the first attempt opened.
  page = visit(callback_for(url, "late"));
  auto r = first.get();
  first_browser.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(auth.cached_token(), "tok-from-backend");
  // The last request the backend saw is the first attempt's exchange.
  EXPECT_EQ(nlohmann::json::parse(backend.seen().back().body)["code"], "late");
}

TEST(CallbackListener, AnswersOnlyTheMatchingCallbackThenCloses) {
  auto listener = OAuthListener::start(kCallbackPort, "state-1");
  ASSERT_TRUE(listener.ok()) << listener.error();
  // The callback may arrive before anyone waits; it is kept.
  EXPECT_EQ(visit("/callback?code=x&state=state-1", "POST").status, 405);
  // '+' stays '+', "%20" becomes a space, and of two code parameters the first wins, giving "a+b
  // c".
  BrowserVisit first = visit("/callback?code=a+b%20c&state=state-1&code=z");
  // The callback is already kept, so this wait returns at once.
  auto code = listener.value()->wait_for_code(5s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(code.value(), "a+b c");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kSignedInPage);
  // Closed: nothing answers a second request.
  EXPECT_EQ(visit("/callback?code=again&state=state-1").status, 0);
  EXPECT_TRUE(callback_port_free());
}

TEST(CallbackListener, PlantedCodesAreRefusedAndTheWaitRunsToItsLimit) {
  auto listener = OAuthListener::start(kCallbackPort, "state-1");
  ASSERT_TRUE(listener.ok()) << listener.error();
  // One planted code with no state and one with another state; each gets 400 and leaves the wait
  // running.
  for (const char* planted : {"/callback?code=planted", "/callback?code=planted&state=state-2"}) {
    BrowserVisit answer = visit(planted);
    EXPECT_EQ(answer.status, 400) << planted;
    EXPECT_EQ(answer.body, kForeignCallbackPage);
  }
  // The refused codes do not end the wait, which runs its full 200ms and times out.
  auto r = listener.value()->wait_for_code(200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OAuth callback timed out");
  EXPECT_TRUE(callback_port_free());
}

TEST(CallbackListener, TimesOutAndClosesWithoutARequest) {
  // Starts a listener and waits on it in one call; the timeout text comes from the wait.
  auto r = wait_for_oauth_code(kCallbackPort, "state-1", 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OAuth callback timed out");
  EXPECT_TRUE(callback_port_free());
}

TEST(CallbackListener, ClosingWithAnIdleConnectionOpenDoesNotHang) {
  auto listener = OAuthListener::start(kCallbackPort, "state-1");
  ASSERT_TRUE(listener.ok());
  // A connection that never sends a request is no callback.
  std::optional<CallbackSocket> idle(std::in_place);
  ASSERT_TRUE(idle->connect_port());
  auto r = listener.value()->wait_for_code(200ms);
  // Closed only after the wait returned, so the listener closed while this connection was still
  // open.
  idle.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OAuth callback timed out");
  EXPECT_TRUE(callback_port_free());
}

// Each sign-out test starts with nothing stored and nothing cached.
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
    // A sign-out that reached no backend returns nullopt without checking the request.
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
  // The logout request is sent even without a token, only without the header.
  EXPECT_EQ(backend.seen().size(), 1u);
}

TEST_F(SignOut, SendsTheCachedTokenElseTheStoredOne) {
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "stored").ok());
  auth.set_cached_token("cached");
  // The cached token wins over the stored one.
  EXPECT_EQ(sign_out_and_expect_signed_out(), "Bearer cached");

  // A second backend and a fresh AuthState with nothing cached, so the stored token is the only
  // one to send.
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
  // A 500 answer from the backend still counts as signed out.
  backend.answer("/auth/logout", {500, R"({"detail":"boom"})"});
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "stored").ok());
  auth.set_cached_token("stored");
  EXPECT_EQ(sign_out_and_expect_signed_out(), "Bearer stored");

  // With the backend unreachable, logout still succeeds and clears both copies.
  backend.stop();
  ASSERT_TRUE(store_secret(kAccessTokenAccount, "stored").ok());
  auth.set_cached_token("stored");
  ASSERT_TRUE(logout(auth, http).ok());
  EXPECT_EQ(auth.cached_token(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace norvane
