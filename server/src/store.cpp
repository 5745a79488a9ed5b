/*
 * Keeps users, tokens, sign-in codes, preps and live interview sessions in the database, with one
 * writer and a pool of readers. The constructor brings an older file up to schema version 5 by
 * running each missing step in order. Every change then goes through a callback given to
 * writer_.run, while reads borrow a connection from readers_. add_turn carries the most logic of a
 * live session. It answers retried posts from what they became, merges a continuation into the
 * previous turn or numbers a new one, and records which opener lines the interviewer has read
 * aloud.
 */
#include "store.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "crypto.h"
#include "store_rows.h"
#include "text.h"

namespace norvane::server {
namespace {

using nlohmann::json;

// Rows of users are declared to cascade to their tokens, codes, preps and sessions, while deleting
// a prep only nulls live_sessions.prep_id. Each script ends by setting user_version, which the
// constructor reads to decide which scripts still run.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE users(
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL);
CREATE TABLE tokens(
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  expires_at_ms INTEGER NOT NULL);
CREATE TABLE signin_codes(
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  redirect_uri TEXT NOT NULL,
  expires_at_ms INTEGER NOT NULL);
CREATE TABLE preps(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  candidate_name TEXT NOT NULL,
  role_family TEXT,
  company_name TEXT,
  stage TEXT,
  prep_status TEXT NOT NULL,
  opener_segments TEXT NOT NULL,
  probe_plan TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL);
CREATE INDEX preps_by_user ON preps(user_id, created_at_ms);
CREATE TABLE live_sessions(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  prep_id TEXT REFERENCES preps(id) ON DELETE SET NULL,
  mode TEXT NOT NULL,
  status TEXT NOT NULL,
  section_idx INTEGER NOT NULL DEFAULT 0,
  ask_cursor INTEGER NOT NULL DEFAULT -1,
  read_aloud_done TEXT NOT NULL DEFAULT '[]',
  next_seq INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER);
CREATE INDEX live_sessions_open ON live_sessions(user_id, status);
CREATE TABLE live_turns(
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES live_sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  spoken_at_ms INTEGER NOT NULL,
  last_spoken_at_ms INTEGER NOT NULL,
  received_at_ms INTEGER NOT NULL,
  UNIQUE(session_id, seq));
PRAGMA user_version = 1;
)sql";

// Tokens issued together (an access token and its refresh cookie, and what that cookie renews
// to) share a sign-in session, so signing out with any one of them ends all of them.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE tokens ADD COLUMN session TEXT;
CREATE INDEX tokens_by_session ON tokens(session);
PRAGMA user_version = 2;
)sql";

// Sign-in codes carry the client's proof key challenge ('' when it sent none).
constexpr const char* kSchemaV3 = R"sql(
ALTER TABLE signin_codes ADD COLUMN code_challenge TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 3;
)sql";

// Calls get a title of the user's, and keep the prep's names once the prep is deleted.
constexpr const char* kSchemaV4 = R"sql(
ALTER TABLE live_sessions ADD COLUMN title TEXT;
ALTER TABLE live_sessions ADD COLUMN candidate_name TEXT;
ALTER TABLE live_sessions ADD COLUMN company_name TEXT;
CREATE INDEX live_sessions_by_user ON live_sessions(user_id, created_at_ms);
PRAGMA user_version = 4;
)sql";

// What each post that carried a client id became, so that a repeat of it (a retry after a lost
// answer) is answered without storing the turn twice. A post merged into an earlier turn points
// at that turn.
constexpr const char* kSchemaV5 = R"sql(
CREATE TABLE live_turn_posts(
  session_id TEXT NOT NULL REFERENCES live_sessions(id) ON DELETE CASCADE,
  client_turn_id TEXT NOT NULL,
  turn_id TEXT NOT NULL REFERENCES live_turns(id) ON DELETE CASCADE,
  revised INTEGER NOT NULL,
  read_aloud_newly_done TEXT NOT NULL,
  PRIMARY KEY(session_id, client_turn_id)) WITHOUT ROWID;
CREATE INDEX live_turn_posts_by_turn ON live_turn_posts(turn_id);
PRAGMA user_version = 5;
)sql";

}  // namespace

// The column order must match the offsets read_prep reads, so changing one means changing both.
const char* const kPrepColumns =
    "id, candidate_name, role_family, company_name, stage, prep_status, opener_segments, "
    "probe_plan";

// c is the index of the first prep column, so one reader serves a plain prep query (c = 0) and
// load_session's join, where the prep starts at column 7.
Prep read_prep(const Statement& st, int c) {
  Prep p;
  p.id = st.text(c);
  p.candidate_name = st.text(c + 1);
  p.role_family = st.optional_text(c + 2);
  p.company_name = st.optional_text(c + 3);
  p.stage = st.optional_text(c + 4);
  p.prep_status = st.text(c + 5);
  p.opener_segments = opener_segments_from_stored(st.text(c + 6));
  p.probe_plan = probe_plan_from_stored(st.text(c + 7));
  return p;
}

// The id is random with a "prep_" prefix, not the rowid. Segments and plan are stored as JSON text
// and read back through opener_segments_from_stored and probe_plan_from_stored.
std::string insert_prep(Connection& c, std::int64_t user_id, const Prep& p, std::int64_t now_ms) {
  std::string id = random_id("prep_");
  c.query(
       "INSERT INTO preps(id, user_id, candidate_name, role_family, company_name, stage, "
       "prep_status, opener_segments, probe_plan, created_at_ms) "
       "VALUES(?,?,?,?,?,?,?,?,?,?)",
       id, user_id, p.candidate_name, p.role_family, p.company_name, p.stage, p.prep_status,
       opener_segments_json(p.opener_segments).dump(), probe_plan_json(p.probe_plan).dump(), now_ms)
      .run();
  return id;
}

namespace {

// Reads back a stored JSON array of strings such as ["a","b"]; a non-string element makes get
// throw.
std::vector<std::string> string_list(const std::string& stored) {
  std::vector<std::string> out;
  for (auto& v : json::parse(stored)) out.push_back(v.get<std::string>());
  return out;
}

// The LEFT JOIN keeps sessions whose prep was never set or was deleted. Column 6 says whether a
// prep row came back, since its nullable columns cannot tell. Filtering on user_id makes another
// user's session id look absent.
std::optional<LiveSession> load_session(Connection& c, std::int64_t user_id,
                                        const std::string& session_id) {
  auto st = c.query(
      "SELECT s.id, s.mode, s.status, s.section_idx, s.ask_cursor, s.read_aloud_done, "
      "p.id IS NOT NULL, p.id, p.candidate_name, p.role_family, p.company_name, p.stage, "
      "p.prep_status, p.opener_segments, p.probe_plan "
      "FROM live_sessions s LEFT JOIN preps p ON p.id = s.prep_id "
      "WHERE s.id = ? AND s.user_id = ?",
      session_id, user_id);
  if (!st.step()) return std::nullopt;
  LiveSession s;
  s.id = st.text(0);
  s.user_id = user_id;
  s.mode = st.text(1);
  s.open = st.text(2) == "open";
  s.section_idx = st.integer(3);
  s.ask_cursor = st.integer(4);
  s.read_aloud_done = string_list(st.text(5));
  if (st.integer(6)) s.prep = read_prep(st, 7);
  return s;
}

// Expects the columns id, seq, role, text, spoken_at_ms in that order, as both turn queries select
// them.
std::vector<StoredTurn> read_turns(Statement st) {
  std::vector<StoredTurn> out;
  while (st.step()) {
    out.push_back({st.text(0), st.integer(1), st.text(2), st.text(3), st.integer(4)});
  }
  return out;
}

}  // namespace

// Each step runs only when the stored version is below it: a new file runs all five in order,
// while a version-3 file runs only 4 and 5. Because each script sets user_version, none reruns on
// a later start.
Store::Store(const std::string& path) : writer_(path), readers_(path) {
  writer_.run([](Connection& c) {
    auto st = c.query("PRAGMA user_version");
    st.step();
    const std::int64_t version = st.integer(0);
    if (version < 1) c.exec(kSchemaV1);
    if (version < 2) c.exec(kSchemaV2);
    if (version < 3) c.exec(kSchemaV3);
    if (version < 4) c.exec(kSchemaV4);
    if (version < 5) c.exec(kSchemaV5);
  });
}

std::int64_t Store::user_count() {
  auto c = readers_.acquire();
  auto st = c->query("SELECT count(*) FROM users");
  st.step();
  return st.integer(0);
}

// A taken username gives nothing. The email is the name plus "@localhost" unless the name already
// contains '@'; first_name is the name and last_name is empty. The sample preps are inserted in
// the same writer callback.
std::optional<User> Store::add_user(const std::string& username, const std::string& password_hash,
                                    std::int64_t now_ms) {
  return writer_.run([&](Connection& c) -> std::optional<User> {
    auto exists = c.query("SELECT 1 FROM users WHERE username = ?", username);
    if (exists.step()) return std::nullopt;
    User u{0, username,
           username.find('@') == std::string::npos ? username + "@localhost" : username, username,
           ""};
    c.query(
         "INSERT INTO users(username, email, first_name, last_name, password_hash, "
         "created_at_ms) VALUES(?,?,?,?,?,?)",
         u.username, u.email, u.first_name, u.last_name, password_hash, now_ms)
        .run();
    auto id = c.query("SELECT last_insert_rowid()");
    id.step();
    u.id = id.integer(0);
    for (auto& p : sample_preps()) insert_prep(c, u.id, p, now_ms);
    return u;
  });
}

bool Store::set_password(const std::string& username, const std::string& password_hash) {
  return writer_.run([&](Connection& c) {
    c.query("UPDATE users SET password_hash = ? WHERE username = ?", password_hash, username).run();
    // Read before the DELETE, which would change what changes() reports; the tokens go even when
    // no user matched, and then the subquery deletes nothing.
    bool changed = c.changes() == 1;
    // A new password ends every session that the old one opened.
    c.query("DELETE FROM tokens WHERE user_id = (SELECT id FROM users WHERE username = ?)",
            username)
        .run();
    return changed;
  });
}

std::optional<User> Store::user_by_id(std::int64_t id) {
  auto c = readers_.acquire();
  auto st =
      c->query("SELECT id, username, email, first_name, last_name FROM users WHERE id = ?", id);
  if (!st.step()) return std::nullopt;
  return User{st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4)};
}

// Returns the stored hash next to the user for the caller to verify.
std::optional<std::pair<User, std::string>> Store::user_with_hash(const std::string& username) {
  auto c = readers_.acquire();
  auto st = c->query(
      "SELECT id, username, email, first_name, last_name, password_hash FROM users "
      "WHERE username = ?",
      username);
  if (!st.step()) return std::nullopt;
  return std::pair{User{st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4)}, st.text(5)};
}

void Store::add_token(const std::string& digest, std::int64_t user_id, const std::string& kind,
                      std::int64_t expires_at_ms, std::int64_t now_ms, const std::string& session) {
  writer_.run([&](Connection& c) {
    // Each new token first clears that user's expired tokens.
    c.query("DELETE FROM tokens WHERE user_id = ? AND expires_at_ms <= ?", user_id, now_ms).run();
    c.query("INSERT INTO tokens(digest, user_id, kind, expires_at_ms, session) VALUES(?,?,?,?,?)",
            digest, user_id, kind, expires_at_ms, session)
        .run();
  });
}

// Digest, kind and expiry must all match, so a token of another kind does not pass, and one
// expiring exactly at now_ms is already dead. A NULL session, as on rows from before schema 2,
// reads as "".
std::optional<TokenOwner> Store::token_owner(const std::string& digest, const std::string& kind,
                                             std::int64_t now_ms) {
  auto c = readers_.acquire();
  auto st = c->query(
      "SELECT u.id, u.username, u.email, u.first_name, u.last_name, t.session FROM tokens t "
      "JOIN users u ON u.id = t.user_id WHERE t.digest = ? AND t.kind = ? AND t.expires_at_ms > ?",
      digest, kind, now_ms);
  if (!st.step()) return std::nullopt;
  return TokenOwner{User{st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4)},
                    st.optional_text(5).value_or("")};
}

std::optional<User> Store::user_for_token(const std::string& digest, const std::string& kind,
                                          std::int64_t now_ms) {
  auto owner = token_owner(digest, kind, now_ms);
  if (!owner) return std::nullopt;
  return owner->user;
}

void Store::remove_token(const std::string& digest) {
  writer_.run([&](Connection& c) { c.query("DELETE FROM tokens WHERE digest = ?", digest).run(); });
}

void Store::end_session(const std::string& digest) {
  writer_.run([&](Connection& c) {
    // ?1 binds the one digest in both places. The token goes along with every token sharing its
    // session. An empty or NULL session ends only the token itself, so tokens without a session
    // are not swept together.
    c.query(
         "DELETE FROM tokens WHERE digest = ?1 OR session IN "
         "(SELECT session FROM tokens WHERE digest = ?1 AND session IS NOT NULL AND session != '')",
         digest)
        .run();
  });
}

void Store::add_signin_code(const std::string& digest, std::int64_t user_id,
                            const std::string& redirect_uri, const std::string& code_challenge,
                            std::int64_t expires_at_ms) {
  writer_.run([&](Connection& c) {
    // Each insert prunes codes that expired more than an hour before this one's expiry.
    c.query("DELETE FROM signin_codes WHERE expires_at_ms <= ?", expires_at_ms - 3600 * 1000).run();
    c.query(
         "INSERT INTO signin_codes(digest, user_id, redirect_uri, code_challenge, expires_at_ms) "
         "VALUES(?,?,?,?,?)",
         digest, user_id, redirect_uri, code_challenge, expires_at_ms)
        .run();
  });
}

std::optional<Store::IssuedCode> Store::take_signin_code(const std::string& digest,
                                                         const std::string& redirect_uri,
                                                         std::int64_t now_ms) {
  // The code is deleted whatever the outcome, so it works at most once: a mismatched redirect_uri
  // or an expired code also uses it up. The redirect must match byte for byte, and the challenge
  // goes back for the caller to check the verifier.
  return writer_.run([&](Connection& c) {
    auto st = c.query(
        "SELECT user_id, redirect_uri, expires_at_ms, code_challenge FROM signin_codes "
        "WHERE digest = ?",
        digest);
    std::optional<IssuedCode> user;
    if (st.step() && st.text(1) == redirect_uri && st.integer(2) > now_ms) {
      user = IssuedCode{st.integer(0), st.text(3)};
    }
    c.query("DELETE FROM signin_codes WHERE digest = ?", digest).run();
    return user;
  });
}

std::vector<std::string> Store::add_preps(std::int64_t user_id, const std::vector<Prep>& preps,
                                          std::int64_t now_ms) {
  // All preps go in one writer callback, and the ids come back in input order.
  return writer_.run([&](Connection& c) {
    std::vector<std::string> ids;
    for (auto& p : preps) ids.push_back(insert_prep(c, user_id, p, now_ms));
    return ids;
  });
}

std::pair<std::vector<Prep>, std::int64_t> Store::list_preps(std::int64_t user_id,
                                                             std::int64_t offset,
                                                             std::int64_t limit) {
  auto c = readers_.acquire();
  Transaction tx(*c, Transaction::kRead);  // one snapshot for the page and the total
  std::vector<Prep> out;
  // Newest first; rowid orders preps created in the same millisecond, so pages do not shuffle
  // between requests.
  auto st = c->query(std::string("SELECT ") + kPrepColumns +
                         " FROM preps WHERE user_id = ? "
                         "ORDER BY created_at_ms DESC, rowid ASC LIMIT ? OFFSET ?",
                     user_id, limit, offset);
  while (st.step()) out.push_back(read_prep(st, 0));
  // The total counts all of the user's preps, not the page.
  auto total = c->query("SELECT count(*) FROM preps WHERE user_id = ?", user_id);
  total.step();
  std::int64_t n = total.integer(0);
  tx.commit();
  return {out, n};
}

std::optional<Store::Started> Store::start_session(std::int64_t user_id,
                                                   const std::optional<std::string>& prep_id,
                                                   const std::string& mode, bool resume_existing,
                                                   std::int64_t now_ms) {
  // A prep must belong to the user, or nothing is returned. With resume_existing, the newest open
  // session on the same prep is resumed with all its turns; "IS" also matches NULL, so a request
  // without a prep resumes a session without one. Otherwise every open session of the user is
  // ended first.
  return writer_.run([&](Connection& c) -> std::optional<Started> {
    if (prep_id) {
      auto owned = c.query("SELECT 1 FROM preps WHERE id = ? AND user_id = ?", *prep_id, user_id);
      if (!owned.step()) return std::nullopt;
    }
    Started out;
    if (resume_existing) {
      auto st = c.query(
          "SELECT id FROM live_sessions WHERE user_id = ? AND status = 'open' AND prep_id IS ? "
          "ORDER BY created_at_ms DESC, rowid DESC LIMIT 1",
          user_id, prep_id);
      if (st.step()) {
        // The id was just read for this user inside the same callback, so the load finds it.
        out.session = *load_session(c, user_id, st.text(0));
        out.turns = read_turns(
            c.query("SELECT id, seq, role, text, spoken_at_ms FROM live_turns WHERE session_id = ? "
                    "ORDER BY seq",
                    out.session.id));
        out.resumed = true;
        return out;
      }
    }
    // One open session per user: a fresh start closes whatever was left open.
    c.query(
         "UPDATE live_sessions SET status = 'ended', ended_at_ms = ? "
         "WHERE user_id = ? AND status = 'open'",
         now_ms, user_id)
        .run();
    std::string id = random_id("live_");
    // Copilot sessions start ask_cursor at 0, every other mode at -1.
    c.query(
         "INSERT INTO live_sessions(id, user_id, prep_id, mode, status, ask_cursor, "
         "created_at_ms) VALUES(?,?,?,?, 'open', ?, ?)",
         id, user_id, prep_id, mode, mode == "copilot" ? 0 : -1, now_ms)
        .run();
    out.session = *load_session(c, user_id, id);
    return out;
  });
}

std::optional<LiveSession> Store::session(std::int64_t user_id, const std::string& session_id) {
  auto c = readers_.acquire();
  return load_session(*c, user_id, session_id);
}

// Takes the last count turns by descending seq, then reverses them into speaking order: with seqs
// 1 to 10 and count 3, the result is 8, 9, 10.
std::vector<StoredTurn> Store::recent_turns(const std::string& session_id, int count) {
  auto c = readers_.acquire();
  auto turns = read_turns(
      c->query("SELECT id, seq, role, text, spoken_at_ms FROM live_turns WHERE session_id = ? "
               "ORDER BY seq DESC LIMIT ?",
               session_id, count));
  return {turns.rbegin(), turns.rend()};
}

Found Store::add_turn(std::int64_t user_id, const std::string& session_id, const TurnInput& in,
                      std::int64_t now_ms, TurnOutcome& out) {
  // out is written only on kYes; on kNoSession or kEnded the caller's value stays as it was.
  auto [found, outcome] = writer_.run([&](Connection& c) -> std::pair<Found, TurnOutcome> {
    TurnOutcome o;
    // Only what a turn needs: the prep's opener lines, not its whole plan.
    auto s = c.query(
        "SELECT s.status, s.read_aloud_done, p.opener_segments FROM live_sessions s "
        "LEFT JOIN preps p ON p.id = s.prep_id WHERE s.id = ? AND s.user_id = ?",
        session_id, user_id);
    if (!s.step()) return {Found::kNoSession, o};
    // A repeat is answered even after the session ended: the post it repeats made it in time.
    if (in.client_turn_id) {
      auto seen = c.query(
          "SELECT t.id, t.seq, t.role, t.text, t.spoken_at_ms, p.revised, "
          "p.read_aloud_newly_done FROM live_turn_posts p JOIN live_turns t ON t.id = p.turn_id "
          "WHERE p.session_id = ? AND p.client_turn_id = ?",
          session_id, *in.client_turn_id);
      // A known client_turn_id returns the stored outcome with repeated set and writes nothing, so
      // a retry neither adds a turn nor marks lines again.
      if (seen.step()) {
        o.turn = {seen.text(0), seen.integer(1), seen.text(2), seen.text(3), seen.integer(4)};
        o.revised = seen.integer(5) != 0;
        o.read_aloud_newly_done = string_list(seen.text(6));
        o.repeated = true;
        return {Found::kYes, o};
      }
    }
    // Ended sessions refuse new posts only after the repeat check.
    if (s.text(0) != "open") return {Found::kEnded, o};

    auto last = c.query(
        "SELECT id, seq, role, text, spoken_at_ms, last_spoken_at_ms, received_at_ms "
        "FROM live_turns WHERE session_id = ? ORDER BY seq DESC LIMIT 1",
        session_id);
    std::optional<std::string> merged;
    // extend_turn gets the last turn's role, text and timestamps and returns merged text when the
    // new post continues it. With no earlier turn, a new one is always made.
    if (last.step()) {
      merged = extend_turn({last.text(2), last.text(3), last.integer(5), last.integer(6)}, in.role,
                           in.text, in.spoken_at_ms);
    }
    if (merged) {
      // A merged turn keeps its id, seq and first spoken_at_ms; only the text and the later
      // timestamps change.
      o.turn = {last.text(0), last.integer(1), in.role, *merged, last.integer(4)};
      o.revised = true;
      c.query(
           "UPDATE live_turns SET text = ?, last_spoken_at_ms = ?, received_at_ms = ? "
           "WHERE id = ?",
           *merged, in.spoken_at_ms, now_ms, o.turn.id)
          .run();
    } else {
      // next_seq is read and advanced in one statement; RETURNING gives the value before the
      // increment, so the first turn gets 1 from the column's default.
      auto seq = c.query(
          "UPDATE live_sessions SET next_seq = next_seq + 1 WHERE id = ? "
          "RETURNING next_seq - 1",
          session_id);
      seq.step();
      o.turn = {random_id("turn_"), seq.integer(0), in.role, in.text, in.spoken_at_ms};
      c.query(
           "INSERT INTO live_turns(id, session_id, seq, role, text, spoken_at_ms, "
           "last_spoken_at_ms, received_at_ms) VALUES(?,?,?,?,?,?,?,?)",
           o.turn.id, session_id, o.turn.seq, in.role, in.text, in.spoken_at_ms, in.spoken_at_ms,
           now_ms)
          .run();
    }

    // Only interviewer turns mark lines, and only when a prep with opener lines is joined, which
    // is NULL after the prep's deletion. The tested text is the whole turn, merged text included,
    // so a line spread over several posts counts once the turn covers it. Each segment id is added
    // once.
    if (in.role == "interviewer" && s.optional_text(2)) {
      auto done = string_list(s.text(1));
      for (auto& seg : opener_segments_from_stored(s.text(2))) {
        bool already = std::find(done.begin(), done.end(), seg.id) != done.end();
        if (!already && covers_segment(o.turn.text, seg.text)) {
          done.push_back(seg.id);
          o.read_aloud_newly_done.push_back(seg.id);
        }
      }
      // The column is rewritten only when something new was marked.
      if (!o.read_aloud_newly_done.empty()) {
        c.query("UPDATE live_sessions SET read_aloud_done = ? WHERE id = ?", json(done).dump(),
                session_id)
            .run();
      }
    }
    // The post is recorded with the turn it became, including a merge into an earlier turn, so its
    // repeat gets the same answer back.
    if (in.client_turn_id) {
      c.query(
           "INSERT INTO live_turn_posts(session_id, client_turn_id, turn_id, revised, "
           "read_aloud_newly_done) VALUES(?,?,?,?,?)",
           session_id, *in.client_turn_id, o.turn.id, o.revised ? 1 : 0,
           json(o.read_aloud_newly_done).dump())
          .run();
    }
    return {Found::kYes, o};
  });
  if (found == Found::kYes) out = std::move(outcome);
  return found;
}

// Ending an already ended session still answers kYes and keeps the first ended_at_ms.
Found Store::end_session(std::int64_t user_id, const std::string& session_id, std::int64_t now_ms) {
  return writer_.run([&](Connection& c) {
    auto s = c.query("SELECT status FROM live_sessions WHERE id = ? AND user_id = ?", session_id,
                     user_id);
    if (!s.step()) return Found::kNoSession;
    if (s.text(0) == "open") {
      c.query("UPDATE live_sessions SET status = 'ended', ended_at_ms = ? WHERE id = ?", now_ms,
              session_id)
          .run();
    }
    return Found::kYes;
  });
}

void Store::save_copilot_state(const std::string& session_id, std::int64_t section_idx,
                               std::int64_t ask_cursor) {
  // Both positions are written in one statement, so they are stored together.
  writer_.run([&](Connection& c) {
    c.query("UPDATE live_sessions SET section_idx = ?, ask_cursor = ? WHERE id = ?", section_idx,
            ask_cursor, session_id)
        .run();
  });
}

}  // namespace norvane::server
