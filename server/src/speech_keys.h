#pragma once
// Keys of the local speech service, one set per sign-in. A key works only while the access token
// it was issued to does, so signing out, a password reset and the token's expiry all end it.
// Kept in memory only, as digests: a restart ends every key, and clients fetch a fresh one for
// each capture anyway.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvane::server {

class SpeechKeys {
 public:
  // Whether the access token with this digest still signs someone in.
  using SignInLive = std::function<bool(const std::string& access_digest)>;
  // Keys one sign-in holds at once: a capture fetches one for both its streams, and a few
  // captures may start close together. Issuing one more ends the oldest.
  static constexpr std::size_t kPerSignIn = 4;

  explicit SpeechKeys(SignInLive live);

  std::string issue(const std::string& access_digest);
  bool accepts(std::string_view key);
  // Sign-ins holding keys (sign-ins that ended are dropped as keys are issued).
  std::size_t sign_ins() const;

 private:
  void forget(const std::string& access_digest);  // with mu_ held
  void drop_ended_sign_ins();

  SignInLive live_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> sign_in_of_;           // key digest → access
  std::unordered_map<std::string, std::deque<std::string>> keys_of_;  // access → keys, oldest first
  std::size_t sweep_at_ = 64;
};

}  // namespace norvane::server
