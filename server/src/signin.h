#pragma once
// The browser sign-in: which redirect addresses a code may be sent to, and the page itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>

#include "store.h"

namespace norvane::server {

// Only plain-HTTP addresses on this machine (127.0.0.1, [::1], localhost) with an explicit
// path or none, no user info and no fragment: a code must never leave the machine.
bool is_loopback_redirect(std::string_view uri);

// `redirect_uri` with the code (and state, when given) added to its query.
std::string redirect_with_code(const std::string& redirect_uri, const std::string& code,
                               const std::string& state);

std::string url_encode(std::string_view s);
std::string html_escape(std::string_view s);

struct SigninPage {
  std::string redirect_uri, state, code_challenge, username, error;
};
std::string render_signin_page(const SigninPage& page);
std::string render_signin_refusal(std::string_view message);

// Proof key of a browser sign-in (S256 only): the challenge is 43 base64url characters, the
// verifier 43 to 128 of letters, digits and "-._~".
bool is_code_challenge(std::string_view challenge);
bool is_code_verifier(std::string_view verifier);

// Why a challenge and its method (either may be empty) are refused, or nothing. No challenge is
// fine; a challenge needs the S256 method, which is also what an empty method means here.
std::optional<std::string> code_challenge_problem(std::string_view challenge,
                                                  std::string_view method);

// Whether a code issued with `challenge` (empty: none was given) may be exchanged with
// `verifier`. A verifier for a code issued without a challenge is refused too: it means the
// client started a flow with a proof key and was handed a code from another one.
bool code_verifier_accepted(std::string_view challenge, const std::optional<std::string>& verifier);

// The shortest password `user add` and `user reset` take, in characters.
inline constexpr std::size_t kMinPasswordChars = 12;
// Why a new password is refused, or nothing when it will do.
std::optional<std::string> password_refusal(std::string_view password);

// Failed password sign-ins, counted per user name and per remote address. Past a number of free
// failures each attempt waits for a time that doubles with every further failure. An attempt is
// counted as failed when it is admitted, so attempts running at the same time cannot pass the
// limit together; a success takes its count back. The counts live in the database, so servers
// sharing it hold a name or an address back together.
class LoginThrottle {
 public:
  struct Policy {
    int free_failures;
    std::int64_t first_wait_ms;  // after the first failure past the free ones
    std::int64_t max_wait_ms;    // the doubling stops here
  };
  struct Limits {
    Policy per_user{5, 1000, 5 * 60 * 1000};
    // Every local client shares 127.0.0.1, so an address gets more room than a name.
    Policy per_address{20, 1000, 5 * 60 * 1000};
    // A record without a failure for this long is forgotten.
    std::int64_t forget_after_ms = 15 * 60 * 1000;
    // Records kept per kind (names, addresses); the oldest go first when it is full.
    std::int64_t max_records = 10000;
  };

  explicit LoginThrottle(Store& store) : LoginThrottle(store, Limits{}) {}
  LoginThrottle(Store& store, Limits limits) : store_(store), limits_(limits) {}

  // 0: the attempt may go ahead (and is counted); otherwise the milliseconds until it may.
  std::int64_t admit(std::string_view user, std::string_view address, std::int64_t now_ms);
  // The admitted attempt was right: the name starts afresh, the address takes back its count.
  void succeeded(std::string_view user, std::string_view address);
  // The admitted attempt was not tried after all.
  void withdraw(std::string_view user, std::string_view address);

  std::size_t records() const;

 private:
  static std::int64_t wait_ms(const Policy& p, const FailureRecord& r, std::int64_t now_ms);

  Store& store_;
  Limits limits_;
};

// A bounded number of password hashes at once: each takes 64 MiB, so unbounded concurrent
// sign-ins are a way to exhaust memory. Beyond the slots a few callers wait, a bounded time.
// Per process on purpose: the slots guard this process's memory and cores, not a user.
class HashSlots {
 public:
  HashSlots(int slots, int max_waiting, std::chrono::milliseconds max_wait)
      : free_(slots), max_waiting_(max_waiting), max_wait_(max_wait) {}

  class Lease {
   public:
    explicit Lease(HashSlots* owner) : owner_(owner) {}
    Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->free_.release();
    }

   private:
    HashSlots* owner_;
  };

  // Nothing when no slot came free in time (or too many already wait).
  std::optional<Lease> acquire();

 private:
  std::counting_semaphore<> free_;
  std::atomic<int> waiting_{0};
  const int max_waiting_;
  const std::chrono::milliseconds max_wait_;
};

// What a password sign-in came to.
struct PasswordVerdict {
  enum Kind { kAccepted, kRefused, kThrottled, kBusy } kind;
  std::int64_t retry_after_s = 0;  // for kThrottled and kBusy
};

// The throttle and the hash slots around one password check.
class PasswordGate {
 public:
  PasswordGate(Store& store, LoginThrottle::Limits limits, int slots, int max_waiting,
               std::chrono::milliseconds max_wait)
      : throttle_(store, limits), slots_(slots, max_waiting, max_wait) {}

  // Runs `check` (true: the password is right) unless the throttle or the slots refuse.
  PasswordVerdict attempt(std::string_view user, std::string_view address, std::int64_t now_ms,
                          const std::function<bool()>& check);

 private:
  LoginThrottle throttle_;
  HashSlots slots_;
};

}  // namespace norvane::server
