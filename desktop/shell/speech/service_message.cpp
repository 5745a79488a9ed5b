/*
 * Checks one speech service message as strict JSON and takes out the few members segmentation
 * reads, in a single recursive-descent pass. Reader keeps a cursor into the text. Each token
 * method skips whitespace first, moves past what it accepts and returns false on malformed input,
 * and any false ends the whole parse. parse_service_message drives Reader's object and array with
 * a callback per key or item, reads wanted members into a ServiceMessage and passes over the rest
 * with skip_value. A member of the wrong type only clears a shape flag, so the rest of the text is
 * still checked before the message is refused.
 */
#include "speech/service_message.h"

#include <charconv>
#include <cstdint>

#include "common/unicode_text.h"

namespace norvane {
namespace {

// Deeper nesting than any service message has is refused rather than recursed into.
constexpr int kMaxDepth = 128;

// A forward-only cursor over borrowed text, which must outlive it. Nothing is un-read, so callers
// use peek to choose which method to call next.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool at_end() {
    skip_ws();
    return i_ == s_.size();
  }
  bool consume(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    skip_ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  // A string, decoded into `out` unless it is null.
  bool string(std::string* out) {
    // With a null `out` the string is only validated; skip_value and ignored members pass over
    // text this way.
    if (!consume('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      // Other bytes are copied one whole UTF-8 character at a time, so any sequence that
      // utf8_sequence does not report as valid fails the string instead of reaching the output.
      const std::size_t n = utf8_length(i_);
      if (n == 0) return false;
      if (out) out->append(s_.substr(i_, n));
      i_ += n;
    }
    return false;
  }

  // true, false or null; `value` is set for the booleans.
  bool literal(std::optional<bool>& value) {
    skip_ws();
    for (const auto& [word, v] : {std::pair<std::string_view, std::optional<bool>>{"true", true},
                                  {"false", false},
                                  {"null", std::nullopt}}) {
      // Only the word's own characters are compared, so "trueX" matches here and the X is refused
      // later by whichever caller expects a comma, a bracket or the end.
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        value = v;
        return true;
      }
    }
    return false;
  }

  // A number, its value in `out`.
  bool number_value(std::optional<double>& out) {
    skip_ws();
    const std::size_t begin = i_;
    if (!number()) return false;
    double v = 0;
    // Text that fits the grammar but that from_chars cannot convert, such as an exponent too large
    // for a double, is still an accepted number; only its value is left empty.
    const auto [end, ec] = std::from_chars(s_.data() + begin, s_.data() + i_, v);
    out = ec == std::errc() && end == s_.data() + i_ ? std::optional<double>(v) : std::nullopt;
    return true;
  }

  // Validates one value of any kind without keeping it; `depth` is the nesting level the value
  // sits at, and each container passes depth + 1 to its contents.
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        return object(depth, [&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        return array(depth, [&] { return skip_value(depth + 1); });
      case '"':
        return string(nullptr);
      case 't':
      case 'f':
      case 'n': {
        std::optional<bool> ignored;
        return literal(ignored);
      }
      default:
        return number();
    }
  }

  // An object; `member` reads the value of each key.
  template <class Member>
  bool object(int depth, Member&& member) {
    if (depth > kMaxDepth || !consume('{')) return false;
    if (consume('}')) return true;
    std::string key;
    do {
      // string appends, so the key buffer is emptied for each member. Duplicate keys reach
      // `member` once each, in order, so for members that overwrite, the last one wins.
      key.clear();
      if (!string(&key) || !consume(':') || !member(std::string_view(key))) return false;
    } while (consume(','));
    return consume('}');
  }

  template <class Item>
  bool array(int depth, Item&& item) {
    if (depth > kMaxDepth || !consume('[')) return false;
    if (consume(']')) return true;
    do {
      if (!item()) return false;
    } while (consume(','));
    return consume(']');
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    skip_ws();
    // Optional minus, then a single 0 or a run of digits, so "01" stops after the 0 and the
    // leftover 1 fails the caller's next token. A leading '+' or '.' is refused.
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // Length of the well-formed UTF-8 character at `at`, 0 when malformed.
  std::size_t utf8_length(std::size_t at) const {
    const auto seq = utf8_sequence(s_, at);
    return seq.kind == Utf8Sequence::valid ? seq.length : 0;
  }

  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }

  bool escape(std::string* out) {
    if (++i_ >= s_.size()) return false;
    const char c = s_[i_++];
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return unicode_escape(out);
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // \uXXXX, with a surrogate pair as two escapes; a lone surrogate is malformed.
  bool unicode_escape(std::string* out) {
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (s_.substr(i_, 2) != "\\u") return false;
      i_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (!out) return true;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Depths follow the nesting: 0 for the top object, 1 for its values, 2 inside channel, 3 for
// alternative items and 4 for their members. This way kMaxDepth bounds the whole text.
std::optional<ServiceMessage> parse_service_message(std::string_view text) {
  Reader r(text);
  ServiceMessage m;
  bool has_type = false;
  bool shape_ok = true;  // false once a member has the wrong type; the JSON is still checked

  // null reads as false, as if the member were absent, and any other non-literal clears shape_ok.
  // A partial word such as "tru" fails literal and ends the whole parse.
  const auto flag = [&](bool& out) {
    std::optional<bool> v;
    if (r.peek() == 't' || r.peek() == 'f' || r.peek() == 'n') {
      if (!r.literal(v)) return false;
      out = v.value_or(false);
      return true;
    }
    shape_ok = false;
    return r.skip_value(1);
  };
  // Only the first item's transcript is kept, but every item must be an object with a string
  // transcript, or the shape is wrong.
  const auto alternative = [&](bool first) {
    if (r.peek() != '{') {
      shape_ok = false;
      return r.skip_value(3);
    }
    bool has_transcript = false;
    const bool ok = r.object(3, [&](std::string_view key) {
      if (key != "transcript") return r.skip_value(4);
      if (r.peek() != '"') {
        shape_ok = false;
        return r.skip_value(4);
      }
      has_transcript = true;
      std::string t;
      if (!r.string(&t)) return false;
      if (first) m.transcript = std::move(t);
      return true;
    });
    if (!has_transcript) shape_ok = false;
    return ok;
  };
  const auto channel = [&] {
    // Cleared on entry so that a later duplicate channel of any kind replaces what an earlier one
    // set. A channel that is not an object, such as an index array, then leaves no transcript and
    // is not a shape error.
    m.transcript.clear();
    if (r.peek() != '{') return r.skip_value(1);
    bool has_alternatives = false;
    const bool ok = r.object(1, [&](std::string_view key) {
      if (key != "alternatives") return r.skip_value(2);
      if (r.peek() != '[') {
        shape_ok = false;
        return r.skip_value(2);
      }
      has_alternatives = true;
      m.transcript.clear();
      bool first = true;
      return r.array(2, [&] {
        const bool item_ok = alternative(first);
        first = false;
        return item_ok;
      });
    });
    if (!has_alternatives) shape_ok = false;
    return ok;
  };

  const bool ok = r.object(0, [&](std::string_view key) {
    if (key == "type") {
      if (r.peek() == '"') {
        m.type.clear();
        has_type = true;
        return r.string(&m.type);
      }
      // A null type is valid JSON but leaves the message without a type, unless a later type
      // string follows.
      has_type = false;
      std::optional<bool> ignored;
      if (r.peek() == 'n') return r.literal(ignored);
      shape_ok = false;
      return r.skip_value(1);
    }
    if (key == "is_final") return flag(m.is_final);
    if (key == "speech_final") return flag(m.speech_final);
    if (key == "channel") return channel();
    if (key == "start" || key == "duration") {
      auto& out = key == "start" ? m.start : m.duration;
      const char c = r.peek();
      // Only text that starts like a number is read. Any other value clears an earlier start or
      // duration instead of failing.
      if (c == '-' || (c >= '0' && c <= '9')) return r.number_value(out);
      out.reset();
      return r.skip_value(1);
    }
    return r.skip_value(1);
  });
  // The object must be well formed, followed only by whitespace, with every read member of the
  // right kind and a string type present.
  if (!ok || !r.at_end() || !shape_ok || !has_type) return std::nullopt;
  return m;
}

}  // namespace norvane
