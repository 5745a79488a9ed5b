#pragma once
// Decoding of command arguments from the page's JSON object. Failures carry a description in the
// style of a strict JSON decoder ("invalid type: integer `5`, expected a string").

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace norvane {

// Text describing a JSON value's kind for decoder messages ("integer `5`", "string \"yes\"").
std::string describe_json_value(const nlohmann::json& value);

// A missing key and JSON null both mean "not given".
Result<std::optional<std::string>> optional_string_arg(const nlohmann::json& args,
                                                       std::string_view key,
                                                       std::string_view command);
Result<std::string> required_string_arg(const nlohmann::json& args, std::string_view key,
                                        std::string_view command);
Result<double> required_number_arg(const nlohmann::json& args, std::string_view key,
                                   std::string_view command);
Result<bool> required_bool_arg(const nlohmann::json& args, std::string_view key,
                               std::string_view command);

}  // namespace norvane
