// Past calls and prep edits: each call is one transaction (writes through the writer), every
// value a bound parameter, and every row looked up by its id together with its owner.
#include <nlohmann/json.hpp>

#include "store.h"
#include "store_rows.h"

namespace norvane::server {
namespace {

// Summary columns of a call `s` (live_sessions) with its prep `p` (LEFT JOIN preps).
constexpr const char* kCallColumns =
    "s.id, s.title, s.mode, s.status, s.created_at_ms, s.ended_at_ms, p.id, "
    "COALESCE(p.candidate_name, s.candidate_name), COALESCE(p.company_name, s.company_name), "
    "p.role_family, p.stage, "
    "(SELECT count(*) FROM live_turns t WHERE t.session_id = s.id), "
    "(SELECT min(t.spoken_at_ms) FROM live_turns t WHERE t.session_id = s.id), "
    "(SELECT max(t.last_spoken_at_ms) FROM live_turns t WHERE t.session_id = s.id) "
    "FROM live_sessions s LEFT JOIN preps p ON p.id = s.prep_id ";

// Parameters: ?1 the user, ?2 the query ('' for all), ?3 its LIKE pattern. SQLite's LIKE ignores
// case, PostgreSQL's does not: both sides are lowered.
constexpr const char* kCallFilter =
    "WHERE s.user_id = ?1 AND (?2 = '' OR lower(s.title) LIKE lower(?3) ESCAPE '\\' "
    "OR lower(COALESCE(p.candidate_name, s.candidate_name)) LIKE lower(?3) ESCAPE '\\' "
    "OR lower(COALESCE(p.company_name, s.company_name)) LIKE lower(?3) ESCAPE '\\' "
    "OR EXISTS (SELECT 1 FROM live_turns t WHERE t.session_id = s.id "
    "AND lower(t.text) LIKE lower(?3) ESCAPE '\\')) ";

// Reading the column as optional text first separates SQL NULL from a number: NULL gives nothing,
// anything else is read as an integer. The MIN and MAX columns over a call's turns are NULL for a
// call with no turns, as are `ended_at_ms` of an open call and an unmeasured `duration_ms`.
std::optional<std::int64_t> optional_integer(const Statement& st, int col) {
  auto text = st.optional_text(col);
  if (!text) return std::nullopt;
  return st.integer(col);
}

// Indexes follow the order of kCallColumns, 0 through 13. Only a status of exactly "open" counts
// as open; any other status reads as ended.
CallSummary read_call(const Statement& st) {
  CallSummary c;
  c.id = st.text(0);
  c.title = st.optional_text(1);
  c.mode = st.text(2);
  c.open = st.text(3) == "open";
  c.created_at_ms = st.integer(4);
  c.ended_at_ms = optional_integer(st, 5);
  c.prep_id = st.optional_text(6);
  c.candidate_name = st.optional_text(7);
  c.company_name = st.optional_text(8);
  c.role_family = st.optional_text(9);
  c.stage = st.optional_text(10);
  c.turn_count = st.integer(11);
  c.first_spoken_ms = optional_integer(st, 12);
  c.last_spoken_ms = optional_integer(st, 13);
  return c;
}

// A LIKE pattern that finds `query` anywhere, its own % and _ taken literally.
std::string contains_pattern(const std::string& query) {
  // Each `%`, `_` and backslash is prefixed with a backslash to match the `ESCAPE '\\'` clauses.
  // For example, "50%_a" becomes "%50\%\_a%". An empty query gives "%%", but the filter never uses
  // the pattern then, since `?2 = ''` already matches.
  std::string out = "%";
  for (char ch : query) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

// One write: true when it changed exactly one row (the owner's).
template <typename... Args>
bool change_one(Writer& writer, std::string_view sql, const Args&... args) {
  // The statement runs in one writer transaction. Because every caller's WHERE names both the row
  // id and the user, an unknown id or another user's id changes no rows and gives false.
  return writer.run([&](Connection& c) {
    c.query(sql, args...).run();
    return c.changes() == 1;
  });
}

}  // namespace

std::pair<std::vector<CallSummary>, std::int64_t> Store::list_calls(std::int64_t user_id,
                                                                    const std::string& query,
                                                                    std::int64_t offset,
                                                                    std::int64_t limit) {
  // The page and the total are read under one read transaction, so a call added or deleted between
  // the two queries cannot make them disagree.
  auto c = readers_.acquire();
  Transaction tx(*c, Transaction::kRead);  // one snapshot for the page and the total
  const std::string pattern = contains_pattern(query);
  std::vector<CallSummary> out;
  // Newest calls come first. The rowid breaks ties between calls created in the same millisecond,
  // so pages keep a fixed order and do not repeat or skip rows. ?4 is the limit and ?5 the offset.
  auto st = c->query(std::string("SELECT ") + kCallColumns + kCallFilter +
                         "ORDER BY s.created_at_ms DESC, s.rowid DESC LIMIT ?4 OFFSET ?5",
                     user_id, query, pattern, limit, offset);
  while (st.step()) out.push_back(read_call(st));
  // The total uses the same join, filter and first three parameters as the page but has no LIMIT
  // or OFFSET, so it counts every matching call.
  auto total = c->query(
      std::string("SELECT count(*) FROM live_sessions s LEFT JOIN preps p ON p.id = s.prep_id ") +
          kCallFilter,
      user_id, query, pattern);
  total.step();
  std::int64_t n = total.integer(0);
  tx.commit();
  return {out, n};
}

std::optional<CallRecord> Store::call(std::int64_t user_id, const std::string& session_id) {
  auto c = readers_.acquire();
  Transaction tx(*c, Transaction::kRead);
  // Matching on both id and owner makes another user's call look the same as a missing one.
  auto st = c->query(std::string("SELECT ") + kCallColumns + "WHERE s.id = ? AND s.user_id = ?",
                     session_id, user_id);
  if (!st.step()) return std::nullopt;
  // The turns are ordered by start time, and `seq` breaks ties between turns with the same start.
  // The plan and notes start empty.
  CallRecord out{read_call(st),
                 read_call_turns(c->query(std::string("SELECT ") + kCallTurnColumns +
                                              " FROM live_turns WHERE session_id = ? "
                                              "ORDER BY spoken_at_ms, seq",
                                          session_id)),
                 {},
                 {}};
  // `p.id` comes from the LEFT JOIN, so it is empty once the prep is deleted, and the plan and
  // notes then stay empty.
  if (out.summary.prep_id) {
    auto prep =
        c->query("SELECT probe_plan, answers FROM preps WHERE id = ?", *out.summary.prep_id);
    if (prep.step()) {
      out.plan = probe_plan_from_stored(prep.text(0));
      out.notes = answers_from_stored(prep.text(1));
    }
  }
  tx.commit();
  return out;
}

// read_call_turns reads these columns by position, so their order here must match the indexes it
// uses.
const char* const kCallTurnColumns =
    "id, seq, role, text, spoken_at_ms, last_spoken_at_ms, duration_ms, asks, flag";

// `duration_ms` (column 6) and `flag` (column 8) may be NULL; `asks` (column 7) is read as text
// and decoded.
std::vector<CallTurn> read_call_turns(Statement turns) {
  std::vector<CallTurn> out;
  while (turns.step()) {
    out.push_back(
        {{turns.text(0), turns.integer(1), turns.text(2), turns.text(3), turns.integer(4)},
         turns.integer(5),
         optional_integer(turns, 6),
         {asks_from_stored(turns.text(7)), flag_from_stored(turns.optional_text(8))}});
  }
  return out;
}

// Drops the turn's id and `last_spoken_at_ms`, which the copilot's turn does not carry.
CopilotTurn copilot_turn(const CallTurn& t) {
  return {t.turn.seq, t.turn.role, t.turn.text, t.turn.spoken_at_ms, t.duration_ms, t.reading};
}

bool Store::rename_call(std::int64_t user_id, const std::string& session_id,
                        const std::optional<std::string>& title) {
  // When `title` holds nothing, SQL NULL is bound, and the summary then reads no title.
  return change_one(writer_, "UPDATE live_sessions SET title = ? WHERE id = ? AND user_id = ?",
                    title, session_id, user_id);
}

bool Store::delete_call(std::int64_t user_id, const std::string& session_id) {
  return change_one(writer_, "DELETE FROM live_sessions WHERE id = ? AND user_id = ?", session_id,
                    user_id);
}

// A single SELECT needs no explicit transaction. The owner check in WHERE hides other users'
// preps.
std::optional<Prep> Store::prep(std::int64_t user_id, const std::string& prep_id) {
  auto c = readers_.acquire();
  auto st =
      c->query(std::string("SELECT ") + kPrepColumns + " FROM preps WHERE id = ? AND user_id = ?",
               prep_id, user_id);
  if (!st.step()) return std::nullopt;
  return read_prep(st, 0);
}

bool Store::update_prep(std::int64_t user_id, const std::string& prep_id, const Prep& p) {
  // The opener segments, probe plan and answers are stored as JSON text, and `copilot` as 1 or 0.
  // The call returns false when the prep is missing or belongs to someone else.
  return change_one(
      writer_,
      "UPDATE preps SET candidate_name = ?, role_family = ?, company_name = ?, stage = ?, "
      "prep_status = ?, opener_segments = ?, probe_plan = ?, copilot = ?, answers = ? "
      "WHERE id = ? AND user_id = ?",
      p.candidate_name, p.role_family, p.company_name, p.stage, p.prep_status,
      opener_segments_json(p.opener_segments).dump(), probe_plan_json(p.probe_plan).dump(),
      p.copilot ? 1 : 0, answers_json(p.answers).dump(), prep_id, user_id);
}

bool Store::delete_prep(std::int64_t user_id, const std::string& prep_id) {
  return writer_.run([&](Connection& c) {
    // The prep's names are copied onto its calls before the delete, so the COALESCE in
    // kCallColumns still finds them once the join finds no prep. ?1 is the prep and is bound once
    // for its three uses.
    c.query(
         "UPDATE live_sessions SET "
         "candidate_name = (SELECT candidate_name FROM preps WHERE id = ?1), "
         "company_name = (SELECT company_name FROM preps WHERE id = ?1) "
         "WHERE prep_id = ?1 AND user_id = ?2",
         prep_id, user_id)
        .run();
    c.query("DELETE FROM preps WHERE id = ? AND user_id = ?", prep_id, user_id).run();
    // The result reflects only the DELETE: it is true when the user's prep was removed. Both
    // statements share one transaction, so no reader sees the names copied without the prep gone,
    // or the reverse.
    return c.changes() == 1;
  });
}

}  // namespace norvane::server
