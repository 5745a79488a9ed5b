#include "site_origin.h"

#include <gtest/gtest.h>

namespace norvane::server {
namespace {

TEST(PublicUrl, OnlyASchemeAndAnAuthority) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://Norvane.Example.com", "https://norvane.example.com"},
      {"https://norvane.example.com/", "https://norvane.example.com"},
      {"http://10.0.0.5:8787", "http://10.0.0.5:8787"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"https://norvane.example.com/app", std::nullopt},
      {"https://norvane.example.com?x=1", std::nullopt},
      {"https://user@norvane.example.com", std::nullopt},
      {"https://norvane.example.com:port", std::nullopt},
      {"ftp://norvane.example.com", std::nullopt},
      {"norvane.example.com", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_public_url(c.in), c.out) << c.in;
  EXPECT_EQ(public_url_host("https://[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(public_url_host("https://norvane.example.com:8443"), "norvane.example.com");
}

http::Request request(std::string peer_kind, std::vector<std::pair<std::string, std::string>> h) {
  http::Request req;
  req.headers = std::move(h);
  req.via_trusted_proxy = peer_kind == "proxy";
  return req;
}

TEST(SiteOrigin, HttpsOnlyWhenThePublicUrlOrATrustedProxySaysSo) {
  struct Case {
    const char* name;
    const char* peer;  // "proxy" (trusted) or "client"
    const char* forwarded_proto;
    const char* public_url;
    bool https;
    const char* origin;
    const char* browser_origin = "";  // the Origin header
  } cases[] = {
      {"plain", "client", "", "", false, "http://app.local:8787"},
      {"a trusted proxy forwards https", "proxy", "https", "", true, "https://app.local:8787"},
      {"a trusted proxy forwards http", "proxy", "http", "", false, "http://app.local:8787"},
      {"anyone else's header is ignored", "client", "https", "", false, "http://app.local:8787"},
      {"the public URL decides", "client", "", "https://n.example", true, "https://n.example"},
      {"even against a proxy", "proxy", "https", "http://n.example", false, "http://n.example"},
      {"the browser's own https origin", "client", "", "", true, "https://app.local:8787",
       "https://app.local:8787"},
      {"another site's https origin", "client", "", "", false, "http://app.local:8787",
       "https://evil.example"},
  };
  for (const auto& c : cases) {
    auto req = request(c.peer, {{"Host", "app.local:8787"},
                                {"X-Forwarded-Proto", c.forwarded_proto},
                                {"Origin", c.browser_origin}});
    EXPECT_EQ(reached_over_https(req, c.public_url), c.https) << c.name;
    EXPECT_EQ(site_origin(req, c.public_url), c.origin) << c.name;
  }
}

TEST(SessionCookieOf, OneCookieUnderEitherNameElseRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> cookie_headers;
    std::string value;
    bool conflicting;
  } cases[] = {
      {"none", {}, "", false},
      {"plain name", {"a=1; norvane_session=tok; b=2"}, "tok", false},
      {"__Host- name", {"__Host-norvane_session=tok"}, "tok", false},
      {"a longer name is another cookie", {"norvane_session_x=1; xnorvane_session=2"}, "", false},
      {"two of one name", {"norvane_session=mine; norvane_session=planted"}, "", true},
      {"one of each name", {"__Host-norvane_session=mine", "norvane_session=planted"}, "", true},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& h : c.cookie_headers) req.headers.emplace_back("Cookie", h);
    const auto got = session_cookie_of(req);
    EXPECT_EQ(got.value, c.value) << c.name;
    EXPECT_EQ(got.conflicting, c.conflicting) << c.name;
  }
  EXPECT_EQ(session_cookie_name(true), "__Host-norvane_session");
  EXPECT_EQ(session_cookie_name(false), "norvane_session");
}

}  // namespace
}  // namespace norvane::server
