/*
 * Checks three parts of the speech-stream setup against literal expectations. The first is the
 * listen query built from a role plus environment overrides. The second is how a service URL is
 * split into TLS, host and port, and the third is the check that rejects a key or model unfit for
 * a request.
 */
#include "speech/stream_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "speech/testing/expected_query.h"

namespace norvane {
namespace {

// A missing name gives nullopt rather than an empty string, so the DEEPGRAM_MODEL "" case below
// tests a variable that is set but empty, not one that is unset.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs the real settings and query builder end to end, so each case compares the whole query
// string.
std::string query_for(std::string_view role, std::map<std::string, std::string> vars) {
  return build_listen_query(settings_for_role(role, env_of(std::move(vars))));
}

using testing::expected_listen_query;

TEST(StreamSettings, RoleDefaultsAndOverrides) {
  struct Case {
    std::string role;
    std::map<std::string, std::string> env;
    std::string query;
  };
  // Role matching is case-sensitive, so "Interviewer" gets the candidate timings. Numbers accept a
  // leading plus and leading zeros, up to 4294967295. The model is kept verbatim, even when empty
  // or padded, but the \xff value falls back to the default.
  const Case cases[] = {
      {"interviewer", {}, expected_listen_query("nova-2-meeting", 900, 1100, "interviewer")},
      {"candidate", {}, expected_listen_query("nova-2-meeting", 1600, 1800, "candidate")},
      {"Interviewer", {}, expected_listen_query("nova-2-meeting", 1600, 1800, "candidate")},
      {"candidate",
       {{"DEEPGRAM_ENDPOINTING_MS", "+500"}},
       expected_listen_query("nova-2-meeting", 500, 1800, "candidate")},
      {"candidate",
       {{"DEEPGRAM_UTTERANCE_END_MS", "0"}},
       expected_listen_query("nova-2-meeting", 1600, 0, "candidate")},
      {"interviewer",
       {{"DEEPGRAM_ENDPOINTING_MS", "4294967295"}, {"DEEPGRAM_UTTERANCE_END_MS", "0042"}},
       expected_listen_query("nova-2-meeting", 4294967295u, 42, "interviewer")},
      {"interviewer",
       {{"DEEPGRAM_MODEL", ""}},
       expected_listen_query("", 900, 1100, "interviewer")},
      {"interviewer",
       {{"DEEPGRAM_MODEL", " nova-3 "}},
       expected_listen_query(" nova-3 ", 900, 1100, "interviewer")},
      {"interviewer",
       {{"DEEPGRAM_MODEL", "bad\xff"}},
       expected_listen_query("nova-2-meeting", 900, 1100, "interviewer")},
  };
  for (const auto& c : cases) EXPECT_EQ(query_for(c.role, c.env), c.query) << c.role;

  // Both timing variables get each of these values, and each one leaves the interviewer defaults
  // 900 and 1100. 4294967296 is one past the largest value accepted above.
  for (const std::string bad : {" 500", "500 ", "-1", "5e2", "", "+", "++5", "4294967296",
                                "99999999999999999999", "0x10", "\xd9\xa5"}) {
    EXPECT_EQ(query_for("interviewer",
                        {{"DEEPGRAM_ENDPOINTING_MS", bad}, {"DEEPGRAM_UTTERANCE_END_MS", bad}}),
              expected_listen_query("nova-2-meeting", 900, 1100, "interviewer"))
        << "'" << bad << "'";
  }
}

TEST(ServiceAddress, ParsesHostPortAndScheme) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port;
  };
  const Case cases[] = {
      {"wss://api.deepgram.com", true, true, "api.deepgram.com", "443"},
      {"WSS://api.deepgram.com/", true, true, "api.deepgram.com", "443"},
      {"wss://127.0.0.1:8443", true, true, "127.0.0.1", "8443"},
      {"ws://localhost:9000", true, false, "localhost", "9000"},
      {"ws://127.4.5.6", true, false, "127.4.5.6", "80"},
      {"ws://[::1]:9000/", true, false, "::1", "9000"},
      {"wss://[::1]", true, true, "::1", "443"},
      {"ws://api.deepgram.com", false, false, "", ""},
      {"ws://127.0.0.1.example.com", false, false, "", ""},
      {"ws://10.0.0.1:80", false, false, "", ""},
      {"https://api.deepgram.com", false, false, "", ""},
      {"api.deepgram.com", false, false, "", ""},
      {"wss://", false, false, "", ""},
      {"wss://host:", false, false, "", ""},
      {"wss://host:0", false, false, "", ""},
      {"wss://host:65536", false, false, "", ""},
      {"wss://host:+443", false, false, "", ""},
      {"wss://user:pw@host", false, false, "", ""},
      {"wss://host/v2", false, false, "", ""},
      {"wss://host?x=1", false, false, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_service_address(c.url);
    // ASSERT ends the test on a mismatch, so error() and value() are only read on the matching
    // side.
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (!c.ok) {
      // rfind from position 0 checks that the message starts with this prefix.
      EXPECT_EQ(r.error().rfind("invalid DEEPGRAM_URL: ", 0), 0u) << r.error();
      continue;
    }
    EXPECT_EQ(r.value().tls, c.tls) << c.url;
    EXPECT_EQ(r.value().host, c.host) << c.url;
    EXPECT_EQ(r.value().port, c.port) << c.url;
  }
}

TEST(RequestProblem, RejectsKeysAndModelsThatCannotFormARequest) {
  const std::string secret = "s3cr3t-key";
  struct Case {
    std::string key, model;
    bool ok;
  };
  // Keys fail on CR/LF, NUL and DEL. Models fail on spaces, '#', malformed percent escapes and the
  // last entry's bytes, while an empty model, ':' and a well-formed %2F pass.
  const Case cases[] = {
      {secret, "nova-2-meeting", true},
      {secret, "", true},
      {secret, "nova-2:general%2F", true},
      {secret + "\r\nX-Evil: 1", "nova", false},
      {secret + std::string(1, '\0'), "nova", false},
      {secret + "\x7f", "nova", false},
      {secret, "nova 2", false},
      {secret, "nova#2", false},
      {secret, "nova%zz", false},
      {secret, "nova%2", false},
      {secret, "nov\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    const auto problem = request_problem(c.key, c.model);
    EXPECT_EQ(!problem.has_value(), c.ok) << c.model;
    if (problem) {
      // The problem text must never contain the key; the failure label is the model, so the key
      // also stays out of test output.
      EXPECT_EQ(problem->find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace norvane
