/*
 * Table tests for parse_semver and compare_semver: one table of version pairs with their expected
 * order, one of texts that must be refused, covering leading zeros, extra or missing parts, a
 * second or uppercase "v", overflow and non-ASCII.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace norvane::update {
namespace {

// Normalises the comparison to -1, 0 or 1 and flags any pair where either side fails to parse.
int order(const char* a, const char* b) {
  auto x = parse_semver(a), y = parse_semver(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  int c = compare_semver(*x, *y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(SemVer, OrdersByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The uint64 maximum still parses as a major version.
  for (const Case& c : std::initializer_list<Case>{
           {"0.1.0", "0.1.0", 0},
           {"v0.1.0", "0.1.0", 0},
           {"0.1.1", "0.1.0", 1},
           {"0.2.0", "0.10.0", -1},  // numbers, not text
           {"1.0.0", "0.99.99", 1},
           {"1.0.0-alpha", "1.0.0", -1},  // a pre-release orders before its release
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
           {"1.0.0-beta.2", "1.0.0-beta.11", -1},
           {"1.0.0-rc.1", "1.0.0-beta.11", 1},
           {"1.0.0+build.7", "1.0.0", 0},  // build metadata takes no part
           {"18446744073709551615.0.0", "1.0.0", 1},
       })
    EXPECT_EQ(order(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// 18446744073709551616 is one past the uint64 range, and "1.0.0-a..b" has an empty identifier.
TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad :
       {"", "v", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b",
        "V1.0.0", "vv1.0.0", " 1.0.0", "1.0.x", "18446744073709551616.0.0", "1.0.0-ü"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace norvane::update
