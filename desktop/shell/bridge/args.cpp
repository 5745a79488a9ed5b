/*
 * Turns fields of a command's JSON argument object into typed values, or into errors that name the
 * key, the command and a decoder-style reason. Each accessor looks the key up with find_arg,
 * treats absence and null alike, checks the JSON kind, then converts the value.
 * describe_json_value supplies the text for the value's kind in type errors.
 */
#include "bridge/args.h"

#include <fmt/format.h>

namespace norvane {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
      // dump() keeps JSON quoting and escapes, so the string yes is shown as string "yes", with
      // its double quotes.
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    // Every kind not matched above, objects included, is reported as "map".
    default:
      return "map";
  }
}

namespace {

Error invalid(std::string_view key, std::string_view command, std::string_view why) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, why)};
}

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  // Arguments that are not an object, such as an array or null, have no keys, so every key reads
  // as absent.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Error missing(std::string_view key, std::string_view command) {
  // The key and command appear twice: key token and command set_access_token give "invalid args
  // `token` for command `set_access_token`: command set_access_token missing required key token".
  return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

Error mistyped(std::string_view key, std::string_view command, const nlohmann::json& v,
               std::string_view expected) {
  return invalid(key, command,
                 fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

}  // namespace

Result<std::optional<std::string>> optional_string_arg(const nlohmann::json& args,
                                                       std::string_view key,
                                                       std::string_view command) {
  const auto* v = find_arg(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return mistyped(key, command, *v, "a string");
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::string> required_string_arg(const nlohmann::json& args, std::string_view key,
                                        std::string_view command) {
  const auto* v = find_arg(args, key);
  if (!v || v->is_null()) return missing(key, command);
  if (!v->is_string()) return mistyped(key, command, *v, "a string");
  return v->get<std::string>();
}

Result<double> required_number_arg(const nlohmann::json& args, std::string_view key,
                                   std::string_view command) {
  const auto* v = find_arg(args, key);
  if (!v || v->is_null()) return missing(key, command);
  // is_number accepts integer, unsigned and floating values alike, so {"width": 5} yields 5.0.
  if (!v->is_number()) return mistyped(key, command, *v, "a number");
  return v->get<double>();
}

Result<bool> required_bool_arg(const nlohmann::json& args, std::string_view key,
                               std::string_view command) {
  const auto* v = find_arg(args, key);
  if (!v || v->is_null()) return missing(key, command);
  if (!v->is_boolean()) return mistyped(key, command, *v, "a boolean");
  return v->get<bool>();
}

}  // namespace norvane
