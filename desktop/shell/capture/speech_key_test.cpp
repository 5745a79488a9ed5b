/*
 * Runs resolve_deepgram_key against a loopback HTTP server that plays the credentials endpoint.
 * CredentialsServer points API_BASE_URL at itself and clears VITE_API_BASE_URL and
 * DEEPGRAM_API_KEY, so only its scripted answer matters. It records every Authorization header it
 * receives and replies with whatever answer() last set. The cases cover the environment key's
 * precedence, how the bearer token is chosen and then stored, each error text the backend's
 * answers produce, that no log line mentions a token, and parse and connection failures.
 */
#include "capture/speech_key.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "auth/token.h"
#include "speech/testing/log_capture.h"

namespace norvane {
namespace {

// The backend's credentials endpoint on loopback, answering what the test scripts.
class CredentialsServer {
 public:
  // The handler runs on the server thread, so the recorded headers and the scripted answer are
  // guarded by mu_.
  CredentialsServer() {
    server_.Get("/live/stt-credentials",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  authorizations_.push_back(req.get_header_value("Authorization"));
                  res.status = status_;
                  res.set_content(body_, "application/json");
                });
    // Any free port avoids clashes between runs; the constructor then waits for is_running so the
    // first request is not refused.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    ::setenv("API_BASE_URL", base().c_str(), 1);
    ::unsetenv("VITE_API_BASE_URL");
    ::unsetenv("DEEPGRAM_API_KEY");
  }
  // stop() makes listen_after_bind return, so the join does not block.
  ~CredentialsServer() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mu_);
    return authorizations_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> authorizations_;
};

TEST(SpeechKey, EnvironmentKeyComesFirstAndBlanksMeanUnset) {
  CredentialsServer server;
  AuthState auth;  // nobody signed in, nothing stored
  ::setenv("DEEPGRAM_API_KEY", " \tdg-env-key \n", 1);
  // The environment key is trimmed, and no request is made when it is used.
  auto key = resolve_deepgram_key(auth, std::nullopt);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key.value(), "dg-env-key");

  ::setenv("DEEPGRAM_API_KEY", "  \t ", 1);
  // A blank environment key plus a blank passed token, with nothing stored, fails before any
  // request, which the empty header list confirms.
  key = resolve_deepgram_key(auth, std::string("   "));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "Sign in to enable transcription.");
  EXPECT_TRUE(server.authorizations().empty());
  ::unsetenv("DEEPGRAM_API_KEY");
}

TEST(SpeechKey, TokenChoiceAndTheBackendsAnswers) {
  CredentialsServer server;
  // A token stored by an earlier run of the program; the fresh state has no cached copy.
  {
    AuthState earlier;
    ASSERT_TRUE(store_access_token_value(earlier, "stored-token").ok());
  }
  struct Case {
    const char* name;
    std::optional<std::string> passed;
    int status;
    std::string body;
    std::string expected_bearer;
    std::string result;  // the key, or the error text
    bool ok;
  };
  // Every case names the bearer header the server must see and the exact key or error text
  // returned.
  const Case cases[] = {
      {"blank passed token uses the stored one", "  \t", 200, R"({"api_key":" dg-1 ","x":1})",
       "Bearer stored-token", "dg-1", true},
      {"403 with a one-word body and a line feed", std::nullopt, 403, "denied\n",
       "Bearer stored-token", "Speech credentials unavailable (403 Forbidden). denied", false},
      {"401 with an empty body", std::nullopt, 401, "", "Bearer stored-token",
       "Speech credentials unavailable (401 Unauthorized). ", false},
      {"200 without api_key", std::nullopt, 200, R"({"key":"x"})", "Bearer stored-token",
       "Invalid speech credentials response: missing field `api_key`", false},
      {"200 with a mistyped api_key", std::nullopt, 200, R"({"api_key":7})", "Bearer stored-token",
       "Invalid speech credentials response: invalid type: integer `7`, expected a string", false},
      {"200 with a blank api_key", std::nullopt, 200, R"({"api_key":" \n "})",
       "Bearer stored-token", "Server returned an empty speech API key.", false},
      // Last: the passed token replaces the stored one.
      {"passed token is trimmed", " ui-token ", 200, R"({"api_key":"dg-2"})", "Bearer ui-token",
       "dg-2", true},
  };
  // A fresh AuthState and log capture per case keep cached tokens and earlier log lines from
  // carrying over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    AuthState auth;
    server.answer(c.status, c.body);
    // Counting from the earlier total checks that each case sends exactly one request.
    const auto before = server.authorizations().size();
    auto key = resolve_deepgram_key(auth, c.passed);
    ASSERT_EQ(key.ok(), c.ok) << (key.ok() ? key.value() : key.error());
    EXPECT_EQ(key.ok() ? key.value() : key.error(), c.result);
    ASSERT_EQ(server.authorizations().size(), before + 1);
    EXPECT_EQ(server.authorizations().back(), c.expected_bearer);
    // The chosen token is what the native side keeps from now on.
    EXPECT_EQ(auth.cached_token(), c.expected_bearer.substr(7));
    // No line may contain the word token, and on success none may contain the key itself.
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.find("token"), std::string::npos) << line;
      if (c.ok) {
        EXPECT_EQ(line.find(c.result), std::string::npos) << line;
      }
    }
    // A successful lookup logs exactly one info line, which names only the endpoint.
    if (c.ok) {
      EXPECT_EQ(logs.lines(), std::vector<std::string>{"info|Deepgram key loaded from " +
                                                       server.base() + "/live/stt-credentials"});
    }
  }
}

TEST(SpeechKey, UnparsableAnswerAndUnreachableBackend) {
  std::string base;
  {
    CredentialsServer server;
    // "<html>" is not JSON, so a 200 status still takes the parse error path.
    server.answer(200, "<html>");
    AuthState auth;
    auto key = resolve_deepgram_key(auth, std::string("t"));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().rfind("Invalid speech credentials response: ", 0), 0u) << key.error();
    // The port is kept so the second half can aim at it once the server has stopped.
    base = server.base();
  }
  // The server is gone: its port refuses connections.
  ::setenv("API_BASE_URL", base.c_str(), 1);
  AuthState auth;
  auto key = resolve_deepgram_key(auth, std::string("t"));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().rfind("Could not reach API for speech credentials: ", 0), 0u)
      << key.error();
  // The connection error text includes the host address.
  EXPECT_NE(key.error().find("127.0.0.1"), std::string::npos) << key.error();
}

}  // namespace
}  // namespace norvane
