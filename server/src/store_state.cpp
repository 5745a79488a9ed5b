// What every server sharing the database must see alike: sign-in failure counts and speech
// service keys. Plain SQL that SQLite and PostgreSQL both take.

#include "store.h"

namespace norvane::server {
namespace {

// Name records and address records share the table and are told apart by this kind, keyed together
// with the digest.
constexpr const char* kNameKind = "name";
constexpr const char* kAddressKind = "address";

// Reads a record and holds it until the transaction ends: on a conflict the upsert locks the row
// another server may be counting too, and hands back its latest committed value.
FailureRecord hold_failure_record(Connection& c, const char* kind, const std::string& digest) {
  // When no record exists, a zero record is inserted, so the caller sees zeros. When one exists,
  // the DO UPDATE that changes nothing still lets RETURNING hand back the existing row's values.
  // Either way the row now exists and is locked.
  auto st = c.query(
      "INSERT INTO sign_in_failures(kind, digest, failures, last_ms) VALUES(?, ?, 0, 0) "
      "ON CONFLICT(kind, digest) DO UPDATE SET failures = sign_in_failures.failures "
      "RETURNING failures, last_ms",
      kind, digest);
  st.step();
  return {st.integer(0), st.integer(1)};
}

void store_failure_record(Connection& c, const char* kind, const std::string& digest,
                          const FailureRecord& r) {
  // A record at zero or fewer failures is deleted rather than kept, which also removes a zero row
  // that hold_failure_record just inserted.
  if (r.failures <= 0) {
    c.query("DELETE FROM sign_in_failures WHERE kind = ? AND digest = ?", kind, digest).run();
    return;
  }
  c.query("UPDATE sign_in_failures SET failures = ?, last_ms = ? WHERE kind = ? AND digest = ?",
          r.failures, r.last_ms, kind, digest)
      .run();
}

void keep_newest_failure_records(Connection& c, const char* kind, std::int64_t max_records) {
  auto count = c.query("SELECT count(*) FROM sign_in_failures WHERE kind = ?", kind);
  count.step();
  // With 105 records of a kind and `max_records` of 100, the excess is 5, so the five rows with
  // the oldest `last_ms` go, with the digest breaking ties. A `max_records` of zero drops every
  // record of the kind.
  const std::int64_t excess = count.integer(0) - max_records;
  if (excess <= 0) return;
  c.query(
       "DELETE FROM sign_in_failures WHERE kind = ? AND digest IN (SELECT digest FROM "
       "sign_in_failures WHERE kind = ? ORDER BY last_ms, digest LIMIT ?)",
       kind, kind, excess)
      .run();
}

}  // namespace

void Store::update_sign_in_failures(
    const std::string& name_digest, const std::string& address_digest,
    std::int64_t forget_before_ms, std::int64_t max_records,
    const std::function<bool(FailureRecord& name, FailureRecord& address)>& update) {
  writer_.run([&](Connection& c) {
    for (const char* kind : {kNameKind, kAddressKind}) {
      // Stale records are pruned before the hold, so a name or address whose last failure is old
      // enough starts again from zero.
      c.query("DELETE FROM sign_in_failures WHERE kind = ? AND last_ms <= ?", kind,
              forget_before_ms)
          .run();
    }
    // Always the name first, then the address: two servers never hold them in opposite order.
    FailureRecord name = hold_failure_record(c, kNameKind, name_digest);
    FailureRecord address = hold_failure_record(c, kAddressKind, address_digest);
    // These copies let a declined `update` store the values as they were held. A record that did
    // not exist before is held as zero, so it is deleted again.
    const FailureRecord held_name = name, held_address = address;
    if (!update(name, address)) {
      name = held_name;
      address = held_address;
    }
    store_failure_record(c, kNameKind, name_digest, name);
    store_failure_record(c, kAddressKind, address_digest, address);
    // Trimming runs after the store, so the records just written count toward each kind's limit.
    for (const char* kind : {kNameKind, kAddressKind}) {
      keep_newest_failure_records(c, kind, max_records);
    }
  });
}

void Store::take_back_sign_in_failure(const std::string& name_digest,
                                      const std::string& address_digest, bool forget_name) {
  writer_.run([&](Connection& c) {
    // The name is handled before the address, the same order update_sign_in_failures uses for
    // holding them.
    for (auto [kind, digest] :
         {std::pair{kNameKind, &name_digest}, std::pair{kAddressKind, &address_digest}}) {
      if (kind == kNameKind && forget_name) {
        c.query("DELETE FROM sign_in_failures WHERE kind = ? AND digest = ?", kind, *digest).run();
        continue;
      }
      // A missing record is left untouched, because the UPDATE matches no row. A record that
      // reaches zero is removed by the DELETE that follows.
      c.query("UPDATE sign_in_failures SET failures = failures - 1 WHERE kind = ? AND digest = ?",
              kind, *digest)
          .run();
      c.query("DELETE FROM sign_in_failures WHERE kind = ? AND digest = ? AND failures <= 0", kind,
              *digest)
          .run();
    }
  });
}

std::int64_t Store::sign_in_failure_records() {
  auto c = readers_.acquire();
  // Counts the records of both kinds together.
  auto st = c->query("SELECT count(*) FROM sign_in_failures");
  st.step();
  return st.integer(0);
}

bool Store::add_speech_key(const std::string& key_digest, const std::string& access_digest,
                           std::int64_t now_ms, std::int64_t per_sign_in) {
  return writer_.run([&](Connection& c) {
    // The INSERT…SELECT adds a row only when a live access token with that digest exists. The key
    // gets the number one above the token's highest key number, or 1 for its first key. Without
    // such a token no row is added and the call returns false.
    c.query(
         "INSERT INTO speech_keys(digest, token_digest, n) "
         "SELECT ?, t.digest, 1 + COALESCE((SELECT max(k.n) FROM speech_keys k "
         "WHERE k.token_digest = t.digest), 0) "
         "FROM tokens t WHERE t.digest = ? AND t.kind = 'access' AND t.expires_at_ms > ?",
         key_digest, access_digest, now_ms)
        .run();
    if (c.changes() != 1) return false;
    // Keeps the token's `per_sign_in` highest numbers. For example, with the highest number at 7
    // and `per_sign_in` at 3, numbers 4 and below are deleted, leaving 5, 6 and 7.
    c.query(
         "DELETE FROM speech_keys WHERE token_digest = ? AND n <= "
         "(SELECT max(n) FROM speech_keys WHERE token_digest = ?) - ?",
         access_digest, access_digest, per_sign_in)
        .run();
    return true;
  });
}

bool Store::speech_key_live(const std::string& key_digest, std::int64_t now_ms) {
  return speech_key_holder(key_digest, now_ms).has_value();
}

std::optional<std::int64_t> Store::speech_key_holder(const std::string& key_digest,
                                                     std::int64_t now_ms) {
  auto c = readers_.acquire();
  // The join to the token means a key whose token row is gone, or has expired by `now_ms`, finds
  // no holder.
  auto st = c->query(
      "SELECT t.user_id FROM speech_keys k JOIN tokens t ON t.digest = k.token_digest "
      "WHERE k.digest = ? AND t.expires_at_ms > ?",
      key_digest, now_ms);
  if (!st.step()) return std::nullopt;
  return st.integer(0);
}

}  // namespace norvane::server
