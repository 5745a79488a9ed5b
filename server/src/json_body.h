#pragma once
// Request bodies as JSON, counted while they are read: a body with more values or deeper
// nesting than any real request is refused before a document is built (a document takes many
// times the body's bytes).

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvane::server {

struct JsonBounds {
  // The largest real body, a prep import of 1 MiB, holds a few thousand values.
  std::size_t max_values = 50000;
  std::size_t max_depth = 32;
};

enum class JsonVerdict { kOk, kInvalid, kTooLarge };

// Fills `out` only when `text` is valid JSON within `bounds`.
JsonVerdict parse_bounded_json(std::string_view text, nlohmann::json& out,
                               const JsonBounds& bounds = {});

}  // namespace norvane::server
