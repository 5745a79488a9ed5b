#pragma once
// Everything norvane-server keeps, in one SQLite file. Each public call is one transaction: writes
// go through the one writing connection, reads run at once on connections of their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "copilot.h"
#include "db.h"
#include "preps.h"

namespace norvane::server {

struct User {
  std::int64_t id = 0;
  std::string username, email, first_name, last_name;
};

struct StoredTurn {
  std::string id;
  std::int64_t seq = 0;
  std::string role, text;
  std::int64_t spoken_at_ms = 0;
};

struct LiveSession {
  std::string id;
  std::int64_t user_id = 0;
  std::string mode;  // "transcription" or "copilot"
  bool open = true;
  std::int64_t section_idx = 0;
  std::int64_t ask_cursor = -1;  // copilot: index of the current question, -1 before the first
  std::vector<std::string> read_aloud_done;
  std::optional<Prep> prep;
};

struct TurnInput {
  std::string role;  // "interviewer" or "candidate"
  std::string text;
  std::int64_t spoken_at_ms = 0;
  std::optional<std::int64_t> duration_ms = std::nullopt;  // of the piece's audio, when measured
  // The client's own id for this post: a repeat of it in the same session stores nothing more.
  std::optional<std::string> client_turn_id = std::nullopt;
};

struct TurnOutcome {
  StoredTurn turn;
  bool revised = false;  // merged into the previous turn, which keeps its id and seq
  std::vector<std::string> read_aloud_newly_done;
  bool repeated = false;  // a repeat of a post already stored: its outcome then, its turn now
  std::optional<OffLimitsFlag> flag;  // the stored turn asks what an interviewer must not
};

// Whom a token belongs to, and the sign-in session it was issued in (empty for a token from
// before sessions were kept).
struct TokenOwner {
  User user;
  std::string session;
};

enum class Found { kYes, kNoSession, kEnded };

// Failed sign-ins of one user name or one client address.
struct FailureRecord {
  std::int64_t failures = 0;
  std::int64_t last_ms = 0;  // of the latest failure
};

// A call (a live session, open or ended) as the call list shows it. Candidate and company are
// the prep's, or what was kept of them when the prep was deleted.
struct CallSummary {
  std::string id;
  std::optional<std::string> title;  // set by the user; nothing: a title made from the prep
  std::string mode;
  bool open = false;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::optional<std::string> prep_id, candidate_name, company_name, role_family, stage;
  std::int64_t turn_count = 0;
  std::optional<std::int64_t> first_spoken_ms, last_spoken_ms;  // over the call's turns
};

struct CallTurn {
  StoredTurn turn;
  std::int64_t last_spoken_at_ms = 0;       // start of the turn's latest piece
  std::optional<std::int64_t> duration_ms;  // of its audio, when the client measured it
  TurnReading reading;
};

struct CallRecord {
  CallSummary summary;
  std::vector<CallTurn> turns;  // by start time
  // The prep's plan and notes as they are now (empty once the prep is deleted).
  std::vector<ProbeSection> plan;
  std::vector<AnswerNote> notes;
};

class Store {
 public:
  // Opens (creating when needed) the database and brings its schema up to date.
  explicit Store(const std::string& path);

  const std::string& path() const { return readers_.path(); }

  std::int64_t user_count();
  // Adds a user with the sample preps; nothing when the name is taken.
  std::optional<User> add_user(const std::string& username, const std::string& password_hash,
                               std::int64_t now_ms);
  bool set_password(const std::string& username, const std::string& password_hash);
  std::optional<User> user_by_id(std::int64_t id);
  std::optional<std::pair<User, std::string>> user_with_hash(const std::string& username);

  // Also drops the user's expired tokens, so they do not pile up.
  void add_token(const std::string& digest, std::int64_t user_id, const std::string& kind,
                 std::int64_t expires_at_ms, std::int64_t now_ms, const std::string& session);
  std::optional<TokenOwner> token_owner(const std::string& digest, const std::string& kind,
                                        std::int64_t now_ms);
  std::optional<User> user_for_token(const std::string& digest, const std::string& kind,
                                     std::int64_t now_ms);
  // False when it was gone already (another request, perhaps on another server, took it).
  bool remove_token(const std::string& digest);
  // Sign-out: the token and every other token of its sign-in session.
  void end_session(const std::string& digest);

  // `code_challenge`: the client's proof key challenge, empty when it sent none.
  void add_signin_code(const std::string& digest, std::int64_t user_id,
                       const std::string& redirect_uri, const std::string& code_challenge,
                       std::int64_t expires_at_ms);
  struct IssuedCode {
    std::int64_t user_id;
    std::string code_challenge;
  };
  // One use only: the code is gone after this call whether or not it matched.
  std::optional<IssuedCode> take_signin_code(const std::string& digest,
                                             const std::string& redirect_uri, std::int64_t now_ms);

  // What servers sharing the database must count and check alike (store_state.cpp).

  // Sign-in failures under digests of the user name and the client address. `update` sees both
  // records (zeros where there is none), held against every other writer until it returns, and
  // returns true to store what it changed them to; `update` may run more than once. Records whose
  // last failure is at or before `forget_before_ms` are dropped first; each kind then keeps its
  // `max_records` newest.
  void update_sign_in_failures(
      const std::string& name_digest, const std::string& address_digest,
      std::int64_t forget_before_ms, std::int64_t max_records,
      const std::function<bool(FailureRecord& name, FailureRecord& address)>& update);
  // One failure fewer for the address, and for the name unless `forget_name` drops its record.
  // A record left without failures is dropped.
  void take_back_sign_in_failure(const std::string& name_digest, const std::string& address_digest,
                                 bool forget_name);
  std::int64_t sign_in_failure_records();

  // A speech service key (its digest) for the live access token with `access_digest`; false when
  // that token no longer signs anyone in. The token's end (sign-out, a password reset, expiry)
  // ends its keys; it keeps its `per_sign_in` newest ones.
  bool add_speech_key(const std::string& key_digest, const std::string& access_digest,
                      std::int64_t now_ms, std::int64_t per_sign_in);
  bool speech_key_live(const std::string& key_digest, std::int64_t now_ms);
  // The user whose live sign-in holds the key.
  std::optional<std::int64_t> speech_key_holder(const std::string& key_digest, std::int64_t now_ms);

  std::vector<std::string> add_preps(std::int64_t user_id, const std::vector<Prep>& preps,
                                     std::int64_t now_ms);
  std::pair<std::vector<Prep>, std::int64_t> list_preps(std::int64_t user_id, std::int64_t offset,
                                                        std::int64_t limit);

  struct Started {
    LiveSession session;
    std::vector<StoredTurn> turns;
    bool resumed = false;
  };
  // Resumes the user's open session for the same prep, or ends any open one and starts anew.
  // Nothing when the prep is not the user's.
  std::optional<Started> start_session(std::int64_t user_id,
                                       const std::optional<std::string>& prep_id,
                                       const std::string& mode, bool resume_existing,
                                       std::int64_t now_ms);
  std::optional<LiveSession> session(std::int64_t user_id, const std::string& session_id);
  // The user's open session, the latest when several are open.
  std::optional<LiveSession> open_session(std::int64_t user_id);
  std::vector<StoredTurn> recent_turns(const std::string& session_id, int count);
  // The whole call as the copilot weighs it, in the order posted.
  std::vector<CopilotTurn> copilot_turns(const std::string& session_id);
  Found add_turn(std::int64_t user_id, const std::string& session_id, const TurnInput& in,
                 std::int64_t now_ms, TurnOutcome& out);
  Found end_session(std::int64_t user_id, const std::string& session_id, std::int64_t now_ms);
  void save_copilot_state(const std::string& session_id, std::int64_t section_idx,
                          std::int64_t ask_cursor);

  // Calls and preps of one user (store_calls.cpp); another user's id is as good as unknown.
  // `query` (may be empty) matches title, candidate, company or any turn's text.
  std::pair<std::vector<CallSummary>, std::int64_t> list_calls(std::int64_t user_id,
                                                               const std::string& query,
                                                               std::int64_t offset,
                                                               std::int64_t limit);
  std::optional<CallRecord> call(std::int64_t user_id, const std::string& session_id);
  // Nothing for `title` goes back to the title made from the prep. False: no such call.
  bool rename_call(std::int64_t user_id, const std::string& session_id,
                   const std::optional<std::string>& title);
  bool delete_call(std::int64_t user_id, const std::string& session_id);
  std::optional<Prep> prep(std::int64_t user_id, const std::string& prep_id);
  bool update_prep(std::int64_t user_id, const std::string& prep_id, const Prep& p);
  // Its calls keep the candidate and company names.
  bool delete_prep(std::int64_t user_id, const std::string& prep_id);

 private:
  Writer writer_;
  ConnectionPool readers_;
};

}  // namespace norvane::server
