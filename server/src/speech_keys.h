#pragma once
// Keys of the local speech service, a few per sign-in. A key works only while the access token
// it was issued to does, so signing out, a password reset and the token's expiry all end it.
// Kept in the database, as digests, so that any server sharing it accepts a key another issued.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store.h"

namespace norvane::server {

class SpeechKeys {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch
  // Keys one sign-in holds at once: a capture fetches one for both its streams, and a few
  // captures may start close together. Issuing one more ends the oldest.
  static constexpr std::size_t kPerSignIn = 4;

  SpeechKeys(Store& store, Clock now_ms);

  // Nothing when the access token with this digest no longer signs anyone in.
  std::optional<std::string> issue(const std::string& access_digest);
  bool accepts(std::string_view key);
  // The user whose live sign-in holds the key.
  std::optional<std::int64_t> holder(std::string_view key);

 private:
  Store& store_;
  Clock now_ms_;
};

}  // namespace norvane::server
