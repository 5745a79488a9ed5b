// Past calls, prep edits, exports, the web app's cookie sign-in and its files, over real HTTP
// on loopback against a temporary database.

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <filesystem>
#include <memory>

#include "api.h"
#include "crypto.h"
#include "http_client.h"
#include "signin.h"
#include "store.h"
#include "test_database.h"

namespace norvane::server {
namespace {

using nlohmann::json;
using testing::bearer;
using testing::HttpClient;
using testing::HttpReply;

// A stand-in for the built web app: its page, a hashed asset and a file at the top.
const unsigned char kPage[] = "<!doctype html><title>app</title>";
const unsigned char kScript[] = "console.log(1)";
const unsigned char kIcon[] = "<svg/>";
// Each size leaves out the literal's terminating NUL, so the served body equals the text. The
// third field acts as the entity tag: the script's "s1" is what the If-None-Match check sends.
const EmbeddedFile kFiles[] = {
    {"/app.html", "text/html", "p1", kPage, sizeof kPage - 1},
    {"/assets/app-1.js", "text/javascript", "s1", kScript, sizeof kScript - 1},
    {"/favicon.svg", "image/svg+xml", "i1", kIcon, sizeof kIcon - 1},
};

// Each test gets a fresh Store on the temporary database holding two users and a server on a free
// port, reached through one client. Time comes only from the shared atomic counter in
// milliseconds, so a test moves the server's clock by writing to it.
class CallsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any test hashes a password or makes an HTTP request.
  static void SetUpTestSuite() {
    init_crypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  void SetUp() override {
    store_ = std::make_unique<Store>(db_.target());
    // The minimal cost keeps hashing fast; login() depends on each password being the user's name
    // plus "-password".
    for (const char* name : {"alice", "bob"}) {
      store_->add_user(name, hash_password(std::string(name) + "-password", PasswordCost::kMinimal),
                       *clock_);
    }
    start();
  }

  // Torn down in reverse order of building: the client talks to the server, and the server was
  // built on the store.
  void TearDown() override {
    http_.reset();
    server_.reset();
    store_.reset();
  }

  // Can be called again inside a test to rebuild the server with another auth provider or more
  // settings. The old client and server go first, then a new server takes a free port (port 0) and
  // a new client points at it.
  void start(const std::string& provider = "demo",
             const std::function<void(Settings&)>& more = nullptr) {
    http_.reset();
    server_.reset();
    Settings s;
    s.port = 0;
    s.db_path = store_->path();
    s.limits.workers = 4;
    s.auth_provider = provider;
    // The lambda holds its own copy of the shared pointer, so the counter lives as long as the
    // server keeps the lambda; each call reads the current value.
    s.clock = [c = clock_] { return c->load(); };
    // Runs after the defaults above, so it can override any of them.
    if (more) more(s);
    server_ = std::make_unique<ApiServer>(s, *store_, nullptr, WebFiles(kFiles));
    port_ = server_->start();
    http_ = std::make_unique<HttpClient>(origin());
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string own_origin() const { return "Origin: " + origin(); }

  // Signs in through the panel's password form. On failure the EXPECT records it and the token
  // comes back empty, so the test carries on and its later requests fail.
  std::string login(const std::string& user) {
    HttpReply r = http_->post("/auth/demo/login",
                              json{{"username", user}, {"password", user + "-password"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("access_token", "");
  }

  // A call of `token`'s user with the given turns (role, text, seconds from now), ended.
  std::string call(const std::string& token, const json& start,
                   const std::vector<std::tuple<const char*, const char*, int>>& turns) {
    HttpReply s = http_->post("/live/start", start.dump(), {bearer(token)});
    EXPECT_EQ(s.status, 200) << s.body;
    std::string id = s.json()["live_session_id"];
    // A turn's spoken_at_ms is the clock plus its seconds. A turn at 4 posts clock+4000, which the
    // call page shows as start_ms 4000 from the call's start.
    for (auto& [role, text, at] : turns) {
      HttpReply t = http_->post(
          "/live/" + id + "/turn",
          json{{"role", role}, {"text", text}, {"spoken_at_ms", *clock_ + at * 1000}}.dump(),
          {bearer(token)});
      EXPECT_EQ(t.status, 200) << t.body;
    }
    *clock_ += 120'000;
    EXPECT_EQ(http_->post("/live/" + id + "/end", "", {bearer(token)}).status, 200);
    *clock_ += 1000;
    return id;
  }

  // Assumes the user already has at least one prep, since it takes the first listed id without
  // checking.
  std::string first_prep(const std::string& token) {
    return http_->get("/preps", {bearer(token)}).json()["sessions"][0]["id"];
  }

  // An empty body is sent as no body at all, which the DELETE requests rely on.
  HttpReply send(const std::string& method, const std::string& path, const std::string& body,
                 const HttpClient::Headers& headers) {
    return http_->request(method, path, body.empty() ? nullptr : &body, headers);
  }

  testing::TestDatabase db_;
  // Milliseconds, the same unit as spoken_at_ms and the durations checked below.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ =
      std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
  std::unique_ptr<Store> store_;
  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<HttpClient> http_;
  int port_ = 0;
};

// Alice makes two calls and Bob one. Alice's list shows only her two, newest first and searchable,
// with a title built from the prep or "Free call" when there is none.
TEST_F(CallsTest, CallListIsNewestFirstSearchableAndPaged) {
  std::string alice = login("alice");
  std::string bob = login("bob");
  json prep = http_->get("/preps", {bearer(alice)}).json()["sessions"][0];
  std::string first = call(alice, {{"prep_id", prep["id"]}},
                           {{"interviewer", "Tell me about the outage", 1},
                            {"candidate", "We added canary deploys", 5}});
  // The % and _ in this text let the search checks below tell literal characters from wildcards.
  std::string second = call(alice, json::object(), {{"interviewer", "100% sure_thing", 1}});
  call(bob, json::object(), {{"candidate", "canary in bob's call", 1}});

  json all = http_->get("/calls", {bearer(alice)}).json();
  ASSERT_EQ(all["total"], 2);
  EXPECT_EQ(all["calls"][0]["id"], second) << "newest first";
  json c = all["calls"][1];
  EXPECT_EQ(c["id"], first);
  EXPECT_EQ(c["candidate_name"], prep["candidate_name"]);
  EXPECT_EQ(c["company_name"], prep["company_name"]);
  EXPECT_EQ(c["turn_count"], 2);
  EXPECT_EQ(c["duration_ms"], 120'000);
  // The title is the candidate's name, followed by " · " and the company only when the prep names
  // one.
  EXPECT_EQ(
      c["title"],
      prep["candidate_name"].get<std::string>() +
          (prep["company_name"].is_null() ? "" : " · " + prep["company_name"].get<std::string>()));
  EXPECT_EQ(all["calls"][0]["title"], "Free call");

  // Returns the ids a search finds, URL-encoded so that %, quotes and spaces reach the server as
  // typed.
  auto found = [&](const std::string& q) {
    std::vector<std::string> ids;
    HttpReply r = http_->get("/calls?q=" + url_encode(q), {bearer(alice)});
    EXPECT_EQ(r.status, 200) << q << r.body;
    json body = r.json();
    for (auto& x : body["calls"]) ids.push_back(x["id"]);
    return ids;
  };
  EXPECT_EQ(found("CANARY"), std::vector<std::string>{first}) << "turn text, any case";
  EXPECT_EQ(found(prep["candidate_name"]), std::vector<std::string>{first});
  EXPECT_EQ(found("100%"), std::vector<std::string>{second});
  EXPECT_EQ(found("%"), std::vector<std::string>{second}) << "% and _ are literal";
  // As a wildcard, "e%t" would match the first call's "Tell me about the outage"; finding nothing
  // shows % is taken literally. The quoted input below likewise matches nothing rather than
  // everything.
  EXPECT_EQ(found("e%t"), std::vector<std::string>{});
  EXPECT_EQ(found("' OR 1=1 --"), std::vector<std::string>{});
  EXPECT_EQ(found("bob"), std::vector<std::string>{}) << "never another user's calls";

  // With one call per page, page 2 holds the older call, while total still counts both.
  json page2 = http_->get("/calls?page=2&page_size=1", {bearer(alice)}).json();
  ASSERT_EQ(page2["calls"].size(), 1u);
  EXPECT_EQ(page2["calls"][0]["id"], first);
  EXPECT_EQ(page2["total"], 2);

  // Page 0, a page size over 100, a non-numeric size and a query of 201 characters are each
  // refused with 422 and a detail.
  for (const std::string& q : std::vector<std::string>{"page=0", "page_size=101", "page_size=x",
                                                       "q=" + std::string(201, 'a')}) {
    HttpReply r = http_->get("/calls?" + q, {bearer(alice)});
    EXPECT_EQ(r.status, 422) << q;
    EXPECT_TRUE(r.json().contains("detail")) << q;
  }
  EXPECT_EQ(http_->get("/calls").status, 401);
}

TEST_F(CallsTest, CallPageRenameDeleteAndEveryIdOwnerChecked) {
  std::string alice = login("alice");
  std::string bob = login("bob");
  // Turns are posted out of order (the candidate at 4 s first), and the page sorts them by start
  // time.
  std::string id = call(alice, {{"prep_id", first_prep(alice)}},
                        {{"candidate", "It started with a bad deploy", 4},
                         {"interviewer", "Tell me about the outage", 1}});

  json c = http_->get("/calls/" + id, {bearer(alice)}).json();
  ASSERT_EQ(c["turns"].size(), 2u);
  EXPECT_EQ(c["turns"][0]["speaker"], "You") << "by start time";
  EXPECT_EQ(c["turns"][0]["start_ms"], 1000);
  EXPECT_EQ(c["turns"][1]["speaker"], "Them");
  EXPECT_EQ(c["turns"][1]["text"], "It started with a bad deploy");
  EXPECT_EQ(c["turns"][1]["start_ms"], 4000);

  // The surrounding spaces are trimmed and the newline becomes a space, giving "Final round"; the
  // lower-case search then finds it.
  HttpReply renamed =
      send("PATCH", "/calls/" + id, R"({"title":"  Final\nround "})", {bearer(alice)});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["title"], "Final round");
  EXPECT_EQ(http_->get("/calls?q=final", {bearer(alice)}).json()["total"], 1);
  // A non-string title, a missing title, a non-object body and a title of 201 characters give 422;
  // malformed JSON gives 400; a null title clears the custom one.
  for (const std::string& bad : std::vector<std::string>{
           R"({"title":5})", R"({})", "[1]", json{{"title", std::string(201, 'x')}}.dump()}) {
    EXPECT_EQ(send("PATCH", "/calls/" + id, bad, {bearer(alice)}).status, 422) << bad;
  }
  EXPECT_EQ(send("PATCH", "/calls/" + id, "{", {bearer(alice)}).status, 400);
  EXPECT_EQ(
      send("PATCH", "/calls/" + id, R"({"title":null})", {bearer(alice)}).json()["custom_title"],
      nullptr);

  // Bob knows the id: every request on it answers as for an unknown call, and changes nothing.
  EXPECT_EQ(http_->get("/calls/" + id, {bearer(bob)}).status, 404);
  EXPECT_EQ(send("PATCH", "/calls/" + id, R"({"title":"mine"})", {bearer(bob)}).status, 404);
  EXPECT_EQ(send("DELETE", "/calls/" + id, "", {bearer(bob)}).status, 404);
  // The export of the same call is checked against its owner too.
  EXPECT_EQ(http_->get("/live/" + id + "/export?format=json", {bearer(bob)}).status, 404);
  EXPECT_EQ(http_->get("/calls", {bearer(bob)}).json()["total"], 0);
  // After all of Bob's attempts, Alice's call still has both turns.
  EXPECT_EQ(http_->get("/calls/" + id, {bearer(alice)}).json()["turn_count"], 2);
  EXPECT_EQ(http_->get("/calls/no'such", {bearer(alice)}).status, 404);

  // A first delete succeeds; afterwards both the page and a second delete answer 404, and the
  // store keeps none of the turns.
  EXPECT_EQ(send("DELETE", "/calls/" + id, "", {bearer(alice)}).status, 200);
  EXPECT_EQ(http_->get("/calls/" + id, {bearer(alice)}).status, 404);
  EXPECT_EQ(send("DELETE", "/calls/" + id, "", {bearer(alice)}).status, 404);
  EXPECT_TRUE(store_->recent_turns(id, 10).empty()) << "its turns go with it";
}

TEST_F(CallsTest, ExportsCarryTypeFilenameRolesAndTimes) {
  std::string alice = login("alice");
  std::string id =
      call(alice, json::object(),
           {{"interviewer", "Is <b>this</b> & that --> fine?", 1}, {"candidate", "Yes", 3}});
  struct Case {
    const char* format;
    const char* type;
    const char* ext;
    const char* line;
  };
  // Each format is checked for its content type, its file extension and one line of the body.
  // Times are from the call's start: the answer at 3 s shows as 0:03 and as the SRT cue from
  // 00:00:03,000.
  for (auto [format, type, ext, line] :
       {Case{"markdown", "text/markdown; charset=utf-8", "md", "**Them** (0:03): Yes"},
        Case{"text", "text/plain; charset=utf-8", "txt", "[0:01] You: Is <b>this</b> & that"},
        Case{"vtt", "text/vtt; charset=utf-8", "vtt",
             "<v You>Is &lt;b&gt;this&lt;/b&gt; &amp; that --&gt; fine?"},
        Case{"srt", "application/x-subrip; charset=utf-8", "srt",
             "00:00:03,000 --> 00:00:04,000\nThem: Yes"},
        Case{"json", "application/json", "json", "\"speaker\": \"Them\""}}) {
    HttpReply r = http_->get("/live/" + id + "/export?format=" + format, {bearer(alice)});
    ASSERT_EQ(r.status, 200) << format << r.body;
    EXPECT_EQ(r.header("content-type"), type);
    EXPECT_EQ(r.header("content-disposition"),
              std::string("attachment; filename=\"free-call-2027-01-15.") + ext + "\"");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_NE(r.body.find(line), std::string::npos) << format << "\n" << r.body;
  }
  // An empty format, an unknown one and one carrying an encoded CR LF all get 422, and the CR LF
  // never turns into a response header.
  for (const char* bad : {"", "pdf", "vtt%0d%0aX-Injected:%201"}) {
    HttpReply r = http_->get("/live/" + id + "/export?format=" + bad, {bearer(alice)});
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.header("x-injected"), "");
  }
}

TEST_F(CallsTest, PrepsAreEditedAndDeletedByTheirOwnerOnly) {
  std::string alice = login("alice");
  std::string bob = login("bob");
  std::string prep = first_prep(alice);
  std::string id = call(alice, {{"prep_id", prep}}, {{"interviewer", "Hello", 1}});
  json before = http_->get("/preps/" + prep, {bearer(alice)}).json();

  json edited = {{"candidate_name", "Ada Lovelace"},
                 {"company_name", "Engines Ltd"},
                 {"prep_status", "draft"},
                 {"opener_segments", {{{"label", "Intro"}, {"text", "Welcome, Ada."}}}},
                 {"probe_plan", {{{"text", "Loops"}, {"questions", {"Why loops?"}}}}}};
  // Every request Bob makes on Alice's prep answers 404, and her prep reads back exactly as
  // before.
  EXPECT_EQ(send("PUT", "/preps/" + prep, edited.dump(), {bearer(bob)}).status, 404);
  EXPECT_EQ(send("DELETE", "/preps/" + prep, "", {bearer(bob)}).status, 404);
  EXPECT_EQ(http_->get("/preps/" + prep, {bearer(bob)}).status, 404);
  EXPECT_EQ(http_->get("/preps/" + prep, {bearer(alice)}).json(), before);

  // The detail names the field by its path within the prep.
  HttpReply bad = send("PUT", "/preps/" + prep, R"({"candidate_name":""})", {bearer(alice)});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"], "prep.candidate_name must not be empty");
  HttpReply put = send("PUT", "/preps/" + prep, edited.dump(), {bearer(alice)});
  ASSERT_EQ(put.status, 200) << put.body;

  // The panel reads the edit from the list.
  json listed;
  json all = http_->get("/preps", {bearer(alice)}).json();
  for (auto& p : all["sessions"]) {
    if (p["id"] == prep) listed = p;
  }
  EXPECT_EQ(listed["candidate_name"], "Ada Lovelace");
  // role_family was not sent in the PUT and reads back null, so the edit replaces the listed
  // fields rather than merging into them.
  EXPECT_EQ(listed["role_family"], nullptr);
  // prep_status comes back as status, and questions given as plain strings come back as objects
  // with a question field.
  EXPECT_EQ(listed["status"], "draft");
  EXPECT_EQ(listed["opener_segments"][0]["text"], "Welcome, Ada.");
  EXPECT_EQ(listed["probe_plan"][0]["questions"][0]["question"], "Why loops?");

  // Deleting the prep leaves its call: the call keeps the edited names and its prep_id becomes
  // null.
  EXPECT_EQ(send("DELETE", "/preps/" + prep, "", {bearer(alice)}).status, 200);
  EXPECT_EQ(http_->get("/preps/" + prep, {bearer(alice)}).status, 404);
  json c = http_->get("/calls/" + id, {bearer(alice)}).json();
  EXPECT_EQ(c["candidate_name"], "Ada Lovelace") << "the call keeps the names";
  EXPECT_EQ(c["company_name"], "Engines Ltd");
  EXPECT_EQ(c["prep_id"], nullptr);
}

TEST_F(CallsTest, WebAppCookieIsStrictAndStateChangesNeedItsOrigin) {
  std::string alice_token = login("alice");
  std::string id = call(alice_token, json::object(), {{"interviewer", "Hello", 1}});

  const std::string creds = R"({"username":"alice","password":"alice-password"})";
  // Password sign-in for the web app needs an Origin equal to the server's own; a missing or
  // foreign one gets 403.
  EXPECT_EQ(http_->post("/auth/web/login", creds).status, 403) << "no origin at all";
  EXPECT_EQ(http_->post("/auth/web/login", creds, {"Origin: http://evil.example"}).status, 403);
  HttpReply in = http_->post("/auth/web/login", creds, {own_origin()});
  ASSERT_EQ(in.status, 200) << in.body;
  std::string set = in.header("set-cookie");
  EXPECT_EQ(set.rfind("norvane_session=", 0), 0u) << set;
  // The cookie covers the whole site and is HttpOnly and SameSite=Strict. Over plain HTTP it is
  // not Secure.
  for (const char* flag : {"; Path=/;", "; HttpOnly;", "; SameSite=Strict;"}) {
    EXPECT_NE(set.find(flag), std::string::npos) << flag << " in " << set;
  }
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "plain HTTP here";
  // 16 is the length of "norvane_session=", so these are the first 20 characters of the cookie's
  // value, which must not appear in the body.
  EXPECT_EQ(in.body.find(set.substr(16, 20)), std::string::npos) << "the cookie is not in the body";
  // A Cookie header carries only the name=value part before the first ';'.
  const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));

  // An https Origin alone is enough to make the cookie Secure.
  HttpReply tls =
      http_->post("/auth/web/login", creds, {"Origin: https://127.0.0.1:" + std::to_string(port_)});
  EXPECT_NE(tls.header("set-cookie").find("; Secure"), std::string::npos);

  EXPECT_EQ(http_->get("/calls", {cookie}).json()["total"], 1) << "reads need no origin";
  EXPECT_EQ(http_->get("/live/" + id + "/export?format=text", {cookie}).status, 200);
  const std::string rename = R"({"title":"renamed"})";
  // A state change made with the cookie but with no Origin and no Sec-Fetch-Site is refused. So
  // are a cross-site fetch header and a foreign Origin. A same-origin fetch header or the server's
  // own Origin is let through.
  HttpReply blind = send("PATCH", "/calls/" + id, rename, {cookie});
  EXPECT_EQ(blind.status, 403);
  EXPECT_EQ(blind.json()["detail"], "Cross-site request refused");
  EXPECT_EQ(send("PATCH", "/calls/" + id, rename, {cookie, "Sec-Fetch-Site: cross-site"}).status,
            403);
  EXPECT_EQ(send("DELETE", "/calls/" + id, "", {cookie, "Origin: http://evil.example"}).status,
            403);
  EXPECT_EQ(send("PATCH", "/calls/" + id, rename, {cookie, "Sec-Fetch-Site: same-origin"}).status,
            200);
  EXPECT_EQ(send("PATCH", "/calls/" + id, rename, {cookie, own_origin()}).status, 200);
  // Creating a prep with the cookie alone is refused the same way.
  EXPECT_EQ(http_->post("/preps", R"({"candidate_name":"X"})", {cookie}).status, 403);
  // Scripts and the panel: the bearer token needs no origin, and the cookie does not stand in
  // for a wrong one.
  EXPECT_EQ(send("PATCH", "/calls/" + id, rename, {bearer(alice_token)}).status, 200);
  // A wrong bearer token beside a valid cookie gets 401: the bearer decides, and the cookie is not
  // used in its place.
  EXPECT_EQ(http_->get("/calls", {bearer("wrong"), cookie}).status, 401);
  EXPECT_EQ(http_->get("/calls", {"Cookie: norvane_session=forged"}).status, 401);
  // A 43-character slice of the session cookie's value, sent under the refresh cookie's name,
  // signs nobody in.
  EXPECT_EQ(http_->get("/calls", {"Cookie: norvane_refresh=" + set.substr(16, 43)}).status, 401);

  // After logout the cookie is cleared with Max-Age=0, and the old cookie value no longer works on
  // the server either.
  HttpReply out = http_->post("/auth/web/logout", "", {cookie, own_origin()});
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.header("set-cookie")
                .find("norvane_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"),
            std::string::npos);
  EXPECT_EQ(http_->get("/calls", {cookie}).status, 401);
}

TEST_F(CallsTest, WebAppPasswordSignInSharesTheThrottle) {
  const std::string wrong = R"({"username":"alice","password":"not-it"})";
  // Five wrong passwords on the web form bring the throttle on. The right password is then refused
  // with 429 and no cookie, and the panel's login is refused too.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http_->post("/auth/web/login", wrong, {own_origin()}).status, 401);
  }
  HttpReply web = http_->post(
      "/auth/web/login", R"({"username":"alice","password":"alice-password"})", {own_origin()});
  EXPECT_EQ(web.status, 429);
  EXPECT_EQ(web.header("set-cookie"), "");
  EXPECT_EQ(
      http_->post("/auth/demo/login", R"({"username":"alice","password":"alice-password"})").status,
      429)
      << "the panel's form counts the same failures";
}

// Behind a TLS proxy: the public URL, or the trusted proxy's forwarded scheme, makes every
// cookie Secure (the session's "__Host-") and the web sign-in come back to the https address.
TEST_F(CallsTest, WebAppOverHttpsGetsSecureCookiesAndItsHttpsCallback) {
  // plain: a forwarded https from a peer that is not trusted is ignored. public URL: an https
  // public URL makes cookies Secure, even against a forwarded http, and sets the callback's host.
  // trusted proxy: loopback is trusted, so its forwarded https counts.
  struct Case {
    const char* name;
    const char* public_url;
    bool trusted_proxy;
    const char* header;  // sent with every request
    bool https;
    std::string callback;  // the web sign-in's return address
  } cases[] = {
      {"plain", "", false, "X-Forwarded-Proto: https", false, ""},
      {"public URL", "https://norvane.example", false, "X-Forwarded-Proto: http", true,
       "https://norvane.example/auth/web/callback"},
      {"trusted proxy", "", true, "X-Forwarded-Proto: https", true, ""},
  };
  const std::string creds = R"({"username":"alice","password":"alice-password"})";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The redirecting provider is used to check /auth/web/start. The server is then rebuilt with
    // demo, because password web sign-in is refused under that provider.
    start("workos", [&](Settings& s) {
      s.public_url = c.public_url;
      if (c.trusted_proxy) s.limits.trusted_proxies = {"127.0.0.1"};
    });
    // Filled in only after start(), because the port is known only then.
    if (c.callback.empty()) {
      c.callback = (c.https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
                   "/auth/web/callback";
    }
    HttpReply r = http_->get("/auth/web/start", {c.header});
    EXPECT_EQ(r.header("location").rfind("/auth/login?redirect_uri=" + url_encode(c.callback), 0),
              0u)
        << r.header("location");
    EXPECT_EQ(r.header("set-cookie").find("; Secure") != std::string::npos, c.https);
    start("demo", [&](Settings& s) {
      s.public_url = c.public_url;
      if (c.trusted_proxy) s.limits.trusted_proxies = {"127.0.0.1"};
    });
    HttpReply in = http_->post("/auth/web/login", creds, {own_origin(), c.header});
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string set = in.header("set-cookie");
    // A secure session cookie takes the "__Host-" prefix; a plain one does not.
    EXPECT_EQ(set.rfind(c.https ? "__Host-norvane_session=" : "norvane_session=", 0), 0u) << set;
    EXPECT_EQ(set.find("; Secure") != std::string::npos, c.https) << set;
    EXPECT_NE(set.find("; Path=/;"), std::string::npos) << set;
    const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
    EXPECT_EQ(http_->get("/calls", {cookie}).status, 200);
    // A cookie planted by another page of this host (any port) comes along: refused.
    for (const char* planted : {"norvane_session=planted", "__Host-norvane_session=planted"}) {
      // A request with two session cookies, whichever of the two names the extra one uses, gets
      // 400.
      HttpReply both = http_->get("/calls", {cookie + "; " + planted});
      EXPECT_EQ(both.status, 400) << planted;
      EXPECT_NE(both.json().value("detail", "").find("More than one session cookie"),
                std::string::npos);
    }
  }
}

TEST_F(CallsTest, WebAppBrowserSignInComesBackWithStateAndProofKey) {
  start("workos");
  const std::string creds = R"({"username":"alice","password":"alice-password"})";
  // Under this provider, password sign-in for the web app is refused.
  EXPECT_EQ(http_->post("/auth/web/login", creds, {own_origin()}).status, 403);

  // Starts a sign-in: a 303 to the sign-in page with the callback's address and a state. The
  // pending cookie is limited to /auth/web and is Lax, so it comes back on the top-level redirect
  // to the callback.
  auto begin = [&] {
    HttpReply r = http_->get("/auth/web/start");
    EXPECT_EQ(r.status, 303);
    std::string pending = r.header("set-cookie");
    EXPECT_NE(pending.find("; Path=/auth/web; HttpOnly; SameSite=Lax"), std::string::npos);
    std::string loc = r.header("location");
    std::string want = "/auth/login?redirect_uri=" + url_encode(origin() + "/auth/web/callback");
    EXPECT_EQ(loc.rfind(want + "&state=", 0), 0u) << loc;
    return std::pair{loc, "Cookie: " + pending.substr(0, pending.find(';'))};
  };
  // The sign-in page's form, as the browser posts it: back to the callback with a code.
  auto sign_in = [&](const std::string& loc) {
    // The form carries the sign-in page's query (redirect_uri and state) plus the credentials.
    std::string form = loc.substr(loc.find('?') + 1) + "&username=alice&password=alice-password";
    HttpReply r = http_->post("/auth/login", form,
                              {"Content-Type: application/x-www-form-urlencoded", own_origin()});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string back = r.header("location");
    EXPECT_EQ(back.rfind(origin() + "/auth/web/callback?code=", 0), 0u) << back;
    // Returns the callback's path and query with the origin removed, ready for the client.
    return back.substr(origin().size());
  };

  auto [loc, pending] = begin();
  // A browser posts the page's form with its real origin only when the page's referrer policy
  // lets it (under no-referrer it sends "Origin: null", which is refused).
  EXPECT_EQ(http_->get(loc).header("referrer-policy"), "same-origin");
  std::string back = sign_in(loc);
  // The callback needs the pending cookie of its own sign-in: without one, or with another
  // sign-in's cookie, it gets 400.
  EXPECT_EQ(http_->get(back).status, 400) << "without the pending cookie";
  auto [loc2, pending2] = begin();
  std::string back2 = sign_in(loc2);
  EXPECT_EQ(http_->get(back2, {pending}).status, 400) << "another sign-in's state";
  auto [loc3, pending3] = begin();
  std::string back3 = sign_in(loc3);
  // The matching pair finishes the sign-in: a 303 to /app/calls with a session cookie that
  // /auth/me accepts.
  HttpReply done = http_->get(back3, {pending3});
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.header("location"), "/app/calls");
  std::string set = done.header("set-cookie");
  ASSERT_EQ(set.rfind("norvane_session=", 0), 0u) << set;
  EXPECT_EQ(http_->get("/auth/me", {"Cookie: " + set.substr(0, set.find(';'))}).json()["username"],
            "alice");
  // Using the same code a second time gets 400.
  EXPECT_EQ(http_->get(back3, {pending3}).status, 400) << "a code works once";

  // A callback on any other host is still refused: the code only comes back here.
  HttpReply elsewhere =
      http_->get("/auth/login?redirect_uri=" + url_encode("http://evil.example/auth/web/callback"));
  EXPECT_EQ(elsewhere.status, 400);
}

TEST_F(CallsTest, WebAppFilesPageFallbackAndApiFirst) {
  HttpReply page = http_->get("/");
  ASSERT_EQ(page.status, 200);
  // The page is served byte for byte as stored, without the literal's NUL.
  EXPECT_EQ(page.body, reinterpret_cast<const char*>(kPage));
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").find("script-src 'self'"), std::string::npos);
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  // Routes of the app all get the same page, so the browser's router handles them.
  for (const char* route : {"/app", "/app/calls", "/app/calls/live_1", "/app/preps/new"}) {
    EXPECT_EQ(http_->get(route).body, page.body) << route;
  }
  HttpReply js = http_->get("/assets/app-1.js");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  // Hashed assets are cached for a year as immutable; a request carrying the asset's entity tag
  // gets 304.
  EXPECT_EQ(js.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(http_->get("/favicon.svg").header("content-type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(http_->get("/assets/app-1.js", {"If-None-Match: \"s1\""}).status, 304);
  // HEAD answers with the page's status and no body.
  HttpReply head = http_->request("HEAD", "/", nullptr, {});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // API paths answer as the API, never with the page; unknown paths are 404, not the page.
  for (const char* api : {"/preps", "/calls", "/auth/me", "/calls/live_1"}) {
    HttpReply r = http_->get(api);
    EXPECT_EQ(r.status, 401) << api;
    EXPECT_EQ(r.header("content-type"), "application/json") << api;
  }
  // Names that only look like the page or an asset, or that extend it, get 404 in JSON; the
  // fallback does not match by prefix.
  for (const char* missing : {"/assets/none.js", "/index.html", "/application", "/app.html/x"}) {
    HttpReply r = http_->get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.json()["detail"], "Not Found") << missing;
  }
  EXPECT_EQ(http_->post("/", "{}").status, 404);
  // An encoded ".." path gets 404 and reads no file.
  EXPECT_EQ(http_->get("/%2e%2e/etc/passwd").status, 404);
}

TEST_F(CallsTest, ACopilotPrepListensToTheCallAndReportsIt) {
  std::string alice = login("alice");
  const json prep = {
      {"candidate_name", "Dana Ortiz"},
      {"copilot", true},
      {"answers", {{{"topic", "Salary range"}, {"say", "The band is 95,000 to 115,000 euros."}}}},
      {"probe_plan",
       {{{"id", "quality"},
         {"text", "Data quality"},
         {"questions",
          {"How do you detect schema drift before it breaks downstream dashboards?",
           "How would you backfill a table after a bad deploy?"}}}}}};
  // Creating a prep answers 201 with the new ids in an array.
  HttpReply made = http_->post("/preps", prep.dump(), {bearer(alice)});
  ASSERT_EQ(made.status, 201) << made.body;
  std::string prep_id = made.json()["ids"][0];
  json listed = http_->get("/preps/" + prep_id, {bearer(alice)}).json();
  EXPECT_EQ(listed["copilot"], true);
  EXPECT_EQ(listed["answers"], prep["answers"]);

  // Transcription mode is asked for, but the prep's copilot setting decides the mode.
  HttpReply started = http_->post(
      "/live/start", json{{"prep_id", prep_id}, {"mode", "transcription"}}.dump(), {bearer(alice)});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["session_mode"], "copilot") << "the prep decides";
  const std::string id = started.json()["live_session_id"];
  // Each say() moves the turn time on by 10 s from the current clock.
  std::int64_t at = *clock_;
  auto say = [&](const char* role, const char* text, json extra = json::object()) {
    json body = {{"role", role}, {"text", text}, {"spoken_at_ms", at += 10'000}};
    body.update(extra);
    HttpReply r = http_->post("/live/" + id + "/turn", body.dump(), {bearer(alice)});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  // Reads the suggestion stream and returns the data of the first event, or null JSON when none
  // came.
  auto suggest = [&](bool force = false) {
    auto events = testing::parse_sse(
        http_->get("/live/" + id + "/suggest" + (force ? "?force=true" : ""), {bearer(alice)})
            .body);
    EXPECT_FALSE(events.empty());
    return events.empty() ? json() : events.front().data;
  };

  json asked =
      say("interviewer", "How do you catch schema changes upstream before the dashboards break?",
          {{"duration_ms", 4000}});
  EXPECT_EQ(asked["nudge"], nullptr);
  say("candidate", "We run contract tests on every producer and alert on new columns first.",
      {{"duration_ms", 6000}});
  json first = suggest();
  EXPECT_EQ(first["mode"], "ask");
  // The interviewer asked the first question in other words, so it is marked covered (section 0,
  // question 0) and the second question is offered next.
  EXPECT_EQ(first["ask"]["question"], "How would you backfill a table after a bad deploy?")
      << "the question asked in other words is not offered again";
  EXPECT_EQ(first["state"]["covered"], json::parse(R"([{"section_idx":0,"question_idx":0}])"));
  // Asking again without force returns an identical suggestion.
  EXPECT_EQ(suggest(), first) << "a request without Next changes nothing";

  // The turn's own reply carries a nudge for the flagged question, and the next suggestion repeats
  // that nudge in place of a probe.
  json flagged = say("interviewer", "Are you married? Do you have kids?");
  ASSERT_TRUE(flagged["nudge"].is_object()) << flagged.dump();
  EXPECT_FALSE(flagged["nudge"]["text"].get<std::string>().empty());
  say("candidate", "Yes, two kids.");
  json cue = suggest();
  EXPECT_EQ(cue["mode"], "nudge");
  EXPECT_EQ(cue["nudge"], flagged["nudge"]) << "the same cue, and no probe deeper";

  // A question from the candidate matching a prepared topic brings that topic's answer text. The
  // talk share is taken over a 300 s window.
  say("candidate", "What's the salary range for this role?");
  json answer = suggest();
  EXPECT_EQ(answer["mode"], "answer");
  EXPECT_EQ(answer["answer"]["say"], "The band is 95,000 to 115,000 euros.");
  EXPECT_TRUE(answer["talk"]["interviewer_share"].is_number());
  EXPECT_EQ(answer["talk"]["window_s"], 300);

  // A negative duration, a string and 1e12 ms are each refused with 422.
  for (json bad : {json(-1), json("4s"), json(1e12)}) {
    HttpReply r = http_->post(
        "/live/" + id + "/turn",
        json{{"role", "candidate"}, {"text", "x"}, {"duration_ms", bad}}.dump(), {bearer(alice)});
    EXPECT_EQ(r.status, 422) << bad.dump();
  }
  ASSERT_EQ(http_->post("/live/" + id + "/end", "", {bearer(alice)}).status, 200);

  // The report covers both planned questions. The first is tied to the interviewer's turn and
  // quotes the candidate's reply; the second was never asked. It also lists one flag and the
  // candidate's question under its answer topic.
  HttpReply report = http_->get("/live/" + id + "/report", {bearer(alice)});
  ASSERT_EQ(report.status, 200) << report.body;
  json r = report.json();
  ASSERT_EQ(r["coverage"].size(), 2u);
  EXPECT_EQ(r["coverage"][0]["asked"], true);
  EXPECT_EQ(r["coverage"][0]["turn_seq"], asked["seq"]);
  EXPECT_FALSE(r["coverage"][0]["matched"].empty());
  EXPECT_EQ(r["coverage"][0]["answer_excerpt"],
            "We run contract tests on every producer and alert on new columns first.");
  EXPECT_EQ(r["coverage"][1]["asked"], false);
  ASSERT_EQ(r["flags"].size(), 1u);
  EXPECT_EQ(r["flags"][0]["turn_seq"], flagged["seq"]);
  EXPECT_EQ(r["flags"][0]["topic"], flagged["nudge"]["topic"]);
  ASSERT_EQ(r["candidate_questions"].size(), 1u);
  EXPECT_EQ(r["candidate_questions"][0]["note_topic"], "Salary range");
  // Only one candidate turn stated a duration (6000 ms), so the total being above it shows the
  // other candidate turns count some time too.
  EXPECT_GT(r["talk"]["candidate_ms"].get<std::int64_t>(), 6000);

  std::string bob = login("bob");
  // The report answers 404 to another user and 401 without credentials.
  EXPECT_EQ(http_->get("/live/" + id + "/report", {bearer(bob)}).status, 404) << "owner only";
  EXPECT_EQ(http_->get("/live/" + id + "/report").status, 401);

  // The markdown export adds the report, with covered questions ticked; the JSON export embeds the
  // same report.
  std::string md = http_->get("/live/" + id + "/export?format=markdown", {bearer(alice)}).body;
  EXPECT_NE(md.find("## Report"), std::string::npos) << md;
  EXPECT_NE(md.find("- [x] Data quality: How do you detect schema drift"), std::string::npos) << md;
  json exported = http_->get("/live/" + id + "/export?format=json", {bearer(alice)}).json();
  EXPECT_EQ(exported["report"], r);

  // A transcription call on a prep is reported against the same plan.
  std::string plain = call(
      alice, json{{"prep_id", first_prep(alice)}},
      {{"interviewer", "So, walk me through the backend system you are proudest of building.", 1},
       {"candidate", "Our payments ledger.", 5}});
  json plain_report = http_->get("/live/" + plain + "/report", {bearer(alice)}).json();
  EXPECT_FALSE(plain_report["coverage"].empty());
}

}  // namespace
}  // namespace norvane::server
