#include "speech_keys.h"

#include <utility>

#include "crypto.h"

namespace norvane::server {

SpeechKeys::SpeechKeys(Store& store, Clock now_ms) : store_(store), now_ms_(std::move(now_ms)) {}

std::optional<std::string> SpeechKeys::issue(const std::string& access_digest) {
  std::string key = random_token();
  if (!store_.add_speech_key(secret_digest(key), access_digest, now_ms_(), kPerSignIn)) {
    return std::nullopt;
  }
  return key;
}

// Looked up by digest, as the API looks up tokens: the comparison's timing says nothing about
// the key itself.
bool SpeechKeys::accepts(std::string_view key) {
  return !key.empty() && store_.speech_key_live(secret_digest(key), now_ms_());
}

std::optional<std::int64_t> SpeechKeys::holder(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return store_.speech_key_holder(secret_digest(key), now_ms_());
}

}  // namespace norvane::server
