/*
 * Parses a JSON body in two passes: Counter walks it as SAX events and keeps nothing, stopping at
 * the first value or nesting level past the bounds; only a body that passes is then parsed into
 * the caller's document. Counter's too_large flag tells a bounds refusal apart from a syntax
 * error.
 */
#include "json_body.h"

#include <string>

namespace norvane::server {
namespace {

using nlohmann::json;

// Counts values and nesting; keeps nothing.
class Counter : public nlohmann::json_sax<json> {
 public:
  explicit Counter(const JsonBounds& b) : bounds_(b) {}
  bool too_large = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return value(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Every scalar, every object key and every container counts as one value; with max_values 50000,
  // the 50,001st returns false and stops the parse.
  bool value() {
    if (++values_ <= bounds_.max_values) return true;
    too_large = true;
    return false;
  }
  // The outermost container is depth 1, so with max_depth 32 the 33rd nested open is refused.
  bool open() {
    if (++depth_ > bounds_.max_depth) {
      too_large = true;
      return false;
    }
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  const JsonBounds& bounds_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

JsonVerdict parse_bounded_json(std::string_view text, json& out, const JsonBounds& bounds) {
  Counter counter(bounds);
  if (!json::sax_parse(text, &counter)) {
    return counter.too_large ? JsonVerdict::kTooLarge : JsonVerdict::kInvalid;
  }
  out = json::parse(text, nullptr, false);
  return out.is_discarded() ? JsonVerdict::kInvalid : JsonVerdict::kOk;
}

}  // namespace norvane::server
