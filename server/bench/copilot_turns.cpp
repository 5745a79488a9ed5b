// The copilot's server time per turn: an hour-long call on a copilot prep, turn by turn, as the
// API handles it without the HTTP around it: the turn stored with what the copilot reads in it,
// then, after each candidate turn, the turns the copilot weighs read back and the suggestion
// decided. On SQLite, or on PostgreSQL under tests/harness/with-postgresql.
//
//   copilot_turns_bench [--turns 360] [--calls 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/test_database.h"
#include "copilot.h"
#include "crypto.h"
#include "store.h"

namespace {

using namespace norvane::server;
using Clock = std::chrono::steady_clock;

// An interviewer who asks the sample prep's questions in other words, makes small talk and once
// asks what must not be asked; a candidate who answers at length, briefly, and asks back.
const char* const kInterviewer[] = {
    "So which product that you use every day would you change, and how would you do it?",
    "Great, thanks. Shall we move on?",
    "Tell me about a launch of yours that slipped and what you did then.",
    "Are you married, by the way?",
    "Interesting. Why did you pick that approach over the obvious one?",
};
const char* const kCandidate[] = {
    "I would change my calendar app: it hides conflicts until the last minute, so I would show "
    "them when the invite arrives and let people answer with a proposed time.",
    "Sure.",
    "Our checkout redesign slipped by three weeks; I cut the scope to the payment step, told the "
    "sales team the same day and shipped the rest behind a flag.",
    "What's the salary range for this role?",
    "Because the obvious one needed a migration we could not afford that quarter.",
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int turns = 360, calls = 5;  // an hour at a turn every ten seconds
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--turns") turns = std::max(2, std::atoi(argv[++i]));
    if (a == "--calls") calls = std::max(1, std::atoi(argv[++i]));
  }
  init_crypto();
  testing::TestDatabase db;
  Store store(db.target());
  const std::int64_t t0 = 1'800'000'000'000;
  auto user = store.add_user("bench", hash_password("unused", PasswordCost::kMinimal), t0);
  auto [preps, total] = store.list_preps(user->id, 0, 100);
  auto prep = std::find_if(preps.begin(), preps.end(), [](const Prep& p) { return p.copilot; });
  if (prep == preps.end()) {
    std::fprintf(stderr, "no copilot prep among the samples\n");
    return 1;
  }

  std::vector<double> turn_ms, suggest_ms;
  std::int64_t now = t0;
  for (int call = 0; call < calls; ++call) {
    auto started = store.start_session(user->id, prep->id, "copilot", false, now);
    const std::string id = started->session.id;
    for (int k = 0; k < turns; ++k) {
      const bool candidate = k % 2 == 1;
      TurnInput in{candidate ? "candidate" : "interviewer",
                   candidate ? kCandidate[(k / 2) % std::size(kCandidate)]
                             : kInterviewer[(k / 2) % std::size(kInterviewer)],
                   now += 10'000, 8'000};
      TurnOutcome out;
      auto a = Clock::now();
      store.add_turn(user->id, id, in, now, out);
      turn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      if (!candidate) continue;
      auto b = Clock::now();
      auto session = store.session(user->id, id);
      auto weighed = store.copilot_turns(id);
      Suggestion s = suggest(
          {session->prep->probe_plan, session->prep->answers, session->ask_cursor, weighed}, false);
      suggest_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b).count());
      if (s.mode.empty()) return 1;
    }
  }
  std::printf(
      "%s, %d calls of %d turns: turn stored and read p50 %.3f ms, p99 %.3f ms; suggestion "
      "(session, turns weighed, decision) p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      db.postgresql() ? "PostgreSQL" : "SQLite", calls, turns, percentile(turn_ms, 0.5),
      percentile(turn_ms, 0.99), percentile(suggest_ms, 0.5), percentile(suggest_ms, 0.99),
      percentile(suggest_ms, 1.0));
  return 0;
}
