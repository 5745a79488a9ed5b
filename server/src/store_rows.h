#pragma once
// Row helpers the store's source files share (store.cpp, store_calls.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "preps.h"
#include "store.h"

namespace norvane::server {

extern const char* const kPrepColumns;
// The prep in the kPrepColumns columns that start at `first`.
Prep read_prep(const Statement& st, int first);
// A new row for `p`; returns its id.
std::string insert_prep(Connection& c, std::int64_t user_id, const Prep& p, std::int64_t now_ms);

// A call's turns with what the copilot read in them, from a query of kCallTurnColumns.
extern const char* const kCallTurnColumns;
std::vector<CallTurn> read_call_turns(Statement turns);
CopilotTurn copilot_turn(const CallTurn& t);

}  // namespace norvane::server
