#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tvl::json {

using Json = nlohmann::ordered_json;

// Strict reading of a whole document: a key given twice in one object is an error
// ("duplicate field `k`"), and only white space may follow the value.
Result<Json> parse_strict(std::string_view text);

// No white space between tokens.
std::string dump_compact(const Json& value);
// Two-space indentation, no line break after the closing brace.
std::string dump_pretty(const Json& value);

// Strict typed reads of one value; `what` names it in the error.
// An unsigned integer must be a JSON integer without sign, fraction or exponent.
Result<std::uint64_t> read_u64(const Json& value, std::string_view what);
Result<bool> read_bool(const Json& value, std::string_view what);
Result<std::string> read_string(const Json& value, std::string_view what);

// "null", "boolean", "string", ... as an error message names the kind.
std::string kind_name(const Json& value);

}  // namespace tvl::json
