#pragma once
// One GET request through libcurl for the updater: https only (http only to a loopback host, for
// tests), certificates checked by the system store, and the body's progress reported chunk by
// chunk. A redirect is followed only to an address of the first one's kind: https to https,
// loopback http to loopback http; any other ends the request with an error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace norvane::update {

struct GetRequest {
  std::string url;
  std::string accept;  // the Accept header
  std::string user_agent;
  std::size_t max_bytes;     // a larger body fails the request
  long total_timeout_s = 0;  // 0: none (a stalled transfer still fails)
};

struct BodyProgress {
  // The answer's status was a success and its body begins; the length when the server sent one.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

struct GetAnswer {
  long status = 0;
  std::string body;
};

// An error means no complete answer arrived; its text says why.
Result<GetAnswer> http_get(const GetRequest& request, const BodyProgress& progress = {});

}  // namespace norvane::update
