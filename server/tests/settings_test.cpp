#include "settings.h"

#include <gtest/gtest.h>

#include "db.h"
#include "signin.h"

namespace norvane::server {
namespace {

const std::map<std::string, std::string> kHome = {{"HOME", "/home/u"}};

TEST(Settings, DefaultsAndFlags) {
  auto d = parse_args({}, kHome);
  EXPECT_EQ(d.settings.host, "127.0.0.1");
  EXPECT_EQ(d.settings.port, 8787);
  EXPECT_EQ(d.settings.db_path, "/home/u/.local/share/norvane/norvane.db");
  EXPECT_EQ(d.settings.auth_provider, "demo");
  EXPECT_EQ(d.command.name, "serve");

  auto f = parse_args({"--listen", "[::1]:9000", "--db", "/tmp/x.db", "--auth-provider", "workos",
                       "--token-ttl", "600", "--dev", "--public-host", "Norvane.Example.LAN"},
                      {{"XDG_DATA_HOME", "/data"},
                       {"AUTH_PROVIDER", "demo"},
                       {"NORVANE_PUBLIC_HOST", "a.lan, b.lan"}});
  EXPECT_EQ(f.settings.host, "::1");
  EXPECT_EQ(f.settings.port, 9000);
  EXPECT_EQ(f.settings.db_path, "/tmp/x.db");
  EXPECT_EQ(f.settings.auth_provider, "workos") << "the flag wins over the environment";
  EXPECT_EQ(f.settings.token_ttl_s, 600);
  EXPECT_TRUE(f.settings.dev_origin);
  EXPECT_EQ(f.settings.public_hosts,
            (std::vector<std::string>{"a.lan", "b.lan", "norvane.example.lan"}));

  auto e = parse_args(
      {}, {{"XDG_DATA_HOME", "/data"}, {"AUTH_PROVIDER", "workos"}, {"NORVANE_TOKEN_TTL", "3600"}});
  EXPECT_EQ(e.settings.db_path, "/data/norvane/norvane.db");
  EXPECT_EQ(e.settings.auth_provider, "workos");
  EXPECT_EQ(e.settings.token_ttl_s, 3600);

  // PostgreSQL from the environment; the flag still wins, and a URL of another kind is refused.
  const std::map<std::string, std::string> pg = {{"HOME", "/home/u"},
                                                 {"DATABASE_URL", "postgres://n:pw@db/norvane"}};
  EXPECT_EQ(parse_args({}, pg).settings.db_path, "postgres://n:pw@db/norvane");
  EXPECT_EQ(parse_args({"--db", "/tmp/x.db"}, pg).settings.db_path, "/tmp/x.db");
  EXPECT_THROW(parse_args({}, {{"HOME", "/h"}, {"DATABASE_URL", "mysql://db/n"}}),
               std::invalid_argument);

  auto u = parse_args({"user", "reset", "bob", "--password-stdin"}, kHome);
  EXPECT_EQ(u.command.name, "user-reset");
  EXPECT_EQ(u.command.args, std::vector<std::string>{"bob"});
  EXPECT_TRUE(u.command.password_stdin);
  auto i = parse_args({"import-preps", "bob", "p.json"}, kHome);
  EXPECT_EQ(i.command.name, "import-preps");
}

TEST(Settings, DatabasePasswordsAreLeftOutOfWhatIsShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://norvane:pw@db.lan:5432/norvane",
       "postgresql://norvane:***@db.lan:5432/norvane"},
      {"postgres://n:p@ss@db/x?sslmode=require", "postgres://n:***@db/x?sslmode=require"},
      {"postgresql://n@db/x?sslmode=require&password=pw&user=n",
       "postgresql://n@db/x?sslmode=require&password=***&user=n"},
      {"postgresql:///x?host=/run/pg&password=pw", "postgresql:///x?host=/run/pg&password=***"},
      {"postgresql://db.lan:5432/x", "postgresql://db.lan:5432/x"},
      {"/data/a:b@c/norvane.db", "/data/a:b@c/norvane.db"},
  };
  for (auto [url, shown] : cases) EXPECT_EQ(redact_db_target(url), shown) << url;
}

TEST(Settings, RefusesBadValues) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "8787"},
      {"--listen", "h:99999"},
      {"--listen", "h:x"},
      {"--auth-provider", "none"},
      {"--token-ttl", "5"},
      {"--public-host", "evil.example:80"},
      {"--public-host", "a b"},
      {"--public-host", ""},
      {"--db"},
      {"--frobnicate"},
      {"user", "add"},
      {"serve-me"},
      {"--password-stdin"},
      {"import-preps", "only-one"},
      {"--speech-max-streams", "0"},
      {"--speech-max-streams", "many"},
      {"--trusted-proxy", "lb.example"},
      {"--trusted-proxy", "10.0.0.1:80"},
  };
  for (auto& args : bad) {
    EXPECT_THROW(parse_args(args, kHome), std::invalid_argument) << args[0];
  }
  EXPECT_THROW(parse_args({}, {{"AUTH_PROVIDER", "saml"}, {"HOME", "/h"}}), std::invalid_argument);
  EXPECT_THROW(parse_args({}, {}), std::invalid_argument) << "no HOME and no --db";
}

// Behind a load balancer every connection comes from its address; the client is the one the
// balancer names, and only a trusted balancer is taken at its word.
TEST(Settings, TrustedProxiesNameTheClient) {
  auto s = parse_args({"--trusted-proxy", "[::1]"},
                      {{"HOME", "/h"}, {"NORVANE_TRUSTED_PROXY", "10.0.0.5, 10.0.0.6"}});
  const auto& trusted = s.settings.limits.trusted_proxies;
  EXPECT_EQ(trusted, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "::1"}));

  using V = std::vector<std::string>;
  struct Case {
    std::string peer;
    V forwarded;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", {"203.0.113.7"}, "203.0.113.7"},
      {"10.0.0.5", {" 203.0.113.7 , 198.51.100.2"}, "198.51.100.2"},
      {"10.0.0.5", {"203.0.113.7", "198.51.100.2"}, "198.51.100.2"},  // two headers, in order
      // A client's own entry before the balancer's is not believed...
      {"10.0.0.5", {"1.2.3.4, 10.0.0.6, 203.0.113.7"}, "203.0.113.7"},
      // ...unless every hop after it is a trusted proxy.
      {"10.0.0.5", {"203.0.113.7, 10.0.0.6"}, "203.0.113.7"},
      {"::1", {"2001:DB8::1"}, "2001:db8::1"},
      {"10.0.0.5", {"[2001:db8::2]"}, "2001:db8::2"},
      {"10.0.0.5", {"unknown"}, "10.0.0.5"},
      {"10.0.0.5", {"203.0.113.7, 10.0.0.6, junk"}, "10.0.0.5"},
      {"10.0.0.5", {"203.0.113.7, junk, 10.0.0.6"}, "10.0.0.6"},
      {"10.0.0.5", {}, "10.0.0.5"},
      {"10.0.0.5", {""}, "10.0.0.5"},
      // Anyone else may write the header: it changes nothing.
      {"192.0.2.9", {"203.0.113.7"}, "192.0.2.9"},
      {"127.0.0.1", {"10.0.0.5"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::client_address(c.peer, c.forwarded, trusted), c.client)
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded[0]);
  }
}

TEST(Settings, SpeechStreamLimit) {
  EXPECT_EQ(parse_args({}, kHome).settings.speech_max_streams, 0) << "0: sized to the machine";
  EXPECT_EQ(parse_args({"--speech-max-streams", "3"}, kHome).settings.speech_max_streams, 3);
  struct Case {
    const char* meminfo;
    unsigned cores;
    int streams;
  };
  const Case cases[] = {
      {"MemTotal:  24682496 kB\nMemFree: 1 kB\nMemAvailable:   23467200 kB\n", 2, 16},  // cores
      {"MemTotal: 24682496 kB\nMemAvailable: 23467200 kB\n", 8, 32},                    // ceiling
      {"MemAvailable: 1048576 kB\n", 8, 5},                                             // memory
      {"MemAvailable: 102400 kB\n", 8, 2},                                              // floor
      {"MemTotal: 1024 kB\n", 8, 2},  // no figure: the floor
      {"", 0, 2},
      {"MemAvailable: 99999999999999999999999 kB\n", 1, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_speech_streams(c.meminfo, c.cores), c.streams) << c.meminfo << c.cores;
  }
}

TEST(SigninRedirect, OnlyLoopbackHttp) {
  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8742/callback", true},
      {"http://localhost:8742/callback", true},
      {"http://[::1]:8742/callback", true},
      {"http://127.0.0.1/callback?x=1", true},
      {"http://127.0.0.1:8742", true},
      {"https://127.0.0.1:8742/callback", false},
      {"http://127.0.0.1.evil.example/callback", false},
      {"http://evil.example/?127.0.0.1", false},
      {"http://user@127.0.0.1:8742/callback", false},
      {"http://127.0.0.1:8742@evil.example/", false},
      {"http://127.0.0.1:8742/callback#frag", false},
      {"http://127.0.0.1:0/callback", false},
      {"http://127.0.0.1:70000/callback", false},
      {"http://127.0.0.1:/callback", false},
      {"http://127.0.0.1\\@evil.example/", false},
      {"http://127.0.0.1:8742/call back", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_loopback_redirect(c.uri), c.ok) << c.uri;

  EXPECT_EQ(redirect_with_code("http://127.0.0.1:8742/callback", "a/b+c", ""),
            "http://127.0.0.1:8742/callback?code=a%2Fb%2Bc");
  EXPECT_EQ(redirect_with_code("http://localhost/cb?x=1", "c", "s t"),
            "http://localhost/cb?x=1&code=c&state=s%20t");
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace norvane::server
