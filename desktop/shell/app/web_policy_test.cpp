/*
 * Checks the navigation policy on a table of addresses, each judged in a plain build and with a
 * development server, plus a few direct origin checks. It then builds an app context from two
 * embedded files. It checks which file each request path is served from, that unknown non-asset
 * paths fall back to the page, and that building fails without /index.html. Last, it checks that a
 * development address is kept as its origin alone.
 */
#include "app/web_policy.h"

#include <gtest/gtest.h>

#include "app/app_context.h"

namespace norvane {
namespace {

TEST(WebPolicy, OriginsAndNavigation) {
  const std::optional<std::string> none;
  const std::optional<std::string> dev = "http://localhost:5173/?shell=overlay";
  struct Case {
    const char* uri;
    Navigation plain;  // release build
    Navigation with_dev;
  };
  // The userinfo case names host evil.example, and the norvane scheme is neither web nor mail, so
  // it is refused in both builds; ports 5174 and the host localhost.evil.example show that only an
  // exact host and port match the development origin.
  const Case cases[] = {
      {"norvane://localhost/index.html?shell=overlay", Navigation::kAllow, Navigation::kAllow},
      {"NORVANE://LOCALHOST/assets/x.js", Navigation::kAllow, Navigation::kAllow},
      {"norvane://localhost@evil.example/", Navigation::kRefuse, Navigation::kRefuse},
      {"norvane://evil.example/index.html", Navigation::kRefuse, Navigation::kRefuse},
      {"http://localhost:5173/?shell=overlay", Navigation::kOpenInBrowser, Navigation::kAllow},
      {"http://localhost:5174/", Navigation::kOpenInBrowser, Navigation::kOpenInBrowser},
      {"http://localhost.evil.example:5173/", Navigation::kOpenInBrowser,
       Navigation::kOpenInBrowser},
      {"https://norvane.example/pricing", Navigation::kOpenInBrowser, Navigation::kOpenInBrowser},
      {"mailto:hr@example.com", Navigation::kOpenInBrowser, Navigation::kOpenInBrowser},
      {"about:blank", Navigation::kAllow, Navigation::kAllow},
      {"file:///etc/passwd", Navigation::kRefuse, Navigation::kRefuse},
      {"data:text/html,<script>1</script>", Navigation::kRefuse, Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse, Navigation::kRefuse},
      {"", Navigation::kRefuse, Navigation::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.uri, none), c.plain) << c.uri;
    EXPECT_EQ(decide_navigation(c.uri, dev), c.with_dev) << c.uri;
  }
  // Scheme and host are lowered, and the https default port is dropped together with path, query
  // and fragment.
  EXPECT_EQ(origin_of("HTTPS://Example.COM:443/a?b#c"), "https://example.com");
  EXPECT_EQ(origin_of("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_TRUE(is_trusted_origin("norvane://localhost", none));
  // "null" has no "://", so it has no origin and the function returns false.
  EXPECT_FALSE(is_trusted_origin("null", none));
}

TEST(AppContext, ServesEmbeddedFilesAndFailsWithoutThePage) {
  // The literal holds 'x' and its terminator, and each file below uses one byte.
  static const unsigned char bytes[] = "x";
  const EmbeddedFile files[] = {
      {"/index.html", "text/html", "e1", bytes, 1},
      {"/assets/app.js", "text/javascript", "e2", bytes, 1},
  };
  auto ctx = build_app_context(files, std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx.value().start_url, "norvane://localhost/index.html?shell=overlay");
  const std::pair<const char*, const char*> served[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/live/session", "/index.html"},
      {"/assets/missing.js", nullptr},
      {"/index.html?x=1", "/index.html"},
  };
  for (const auto& [path, file] : served) {
    const auto* f = find_served_file(ctx.value(), path);
    // Absent files compare as "(none)", so a null pointer never reaches the string comparison.
    EXPECT_EQ(f ? f->path : std::string_view("(none)"), file ? file : "(none)") << path;
  }

  // Only the script is given, without /index.html, so building the context fails.
  EXPECT_FALSE(build_app_context(std::span(files + 1, 1), std::nullopt));
  // No embedded files are needed when a development address is given, and its path and query are
  // dropped.
  auto dev = build_app_context({}, "http://localhost:5173/?shell=overlay");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev.value().dev_origin, "http://localhost:5173");
}

}  // namespace
}  // namespace norvane
