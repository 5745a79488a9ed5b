#include "speech_keys.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto.h"

namespace norvane::server {

SpeechKeys::SpeechKeys(SignInLive live) : live_(std::move(live)) {}

std::string SpeechKeys::issue(const std::string& access_digest) {
  drop_ended_sign_ins();
  std::string key = random_token();
  std::string digest = secret_digest(key);
  std::lock_guard lock(mu_);
  auto& keys = keys_of_[access_digest];
  if (keys.size() >= kPerSignIn) {
    sign_in_of_.erase(keys.front());
    keys.pop_front();
  }
  keys.push_back(digest);
  sign_in_of_.emplace(std::move(digest), access_digest);
  return key;
}

// Looked up by digest, as the API looks up tokens: the comparison's timing says nothing about
// the key itself.
bool SpeechKeys::accepts(std::string_view key) {
  if (key.empty()) return false;
  std::string access;
  {
    std::lock_guard lock(mu_);
    auto it = sign_in_of_.find(secret_digest(key));
    if (it == sign_in_of_.end()) return false;
    access = it->second;
  }
  if (live_(access)) return true;
  std::lock_guard lock(mu_);
  forget(access);
  return false;
}

std::size_t SpeechKeys::sign_ins() const {
  std::lock_guard lock(mu_);
  return keys_of_.size();
}

void SpeechKeys::forget(const std::string& access_digest) {
  auto it = keys_of_.find(access_digest);
  if (it == keys_of_.end()) return;
  for (const auto& k : it->second) sign_in_of_.erase(k);
  keys_of_.erase(it);
}

// Sign-ins that ended without their keys being tried again would otherwise stay; checked when
// their number has doubled since the last look, so the cost per issued key stays constant.
void SpeechKeys::drop_ended_sign_ins() {
  std::vector<std::string> all;
  {
    std::lock_guard lock(mu_);
    if (keys_of_.size() < sweep_at_) return;
    for (const auto& [access, keys] : keys_of_) all.push_back(access);
  }
  std::erase_if(all, [this](const std::string& a) { return live_(a); });
  std::lock_guard lock(mu_);
  for (const auto& a : all) forget(a);
  sweep_at_ = std::max<std::size_t>(64, keys_of_.size() * 2);
}

}  // namespace norvane::server
