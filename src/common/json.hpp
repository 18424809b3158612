#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tvl::json {

using Json = nlohmann::ordered_json;

// Deeper documents are refused before they are parsed: copying or writing out such a value recurses.
inline constexpr int MAX_DEPTH = 128;

template <class J>
struct ReadOptions {
  // Says whether `key` may stand only once in its object; `depth` is 1 for the keys of the outermost
  // object. Without it no key is checked, and a key given twice keeps its later value.
  std::function<bool(int depth, std::string_view key)> unique_key;
  // Sees each value once it is complete, before a later value of the same key can replace it;
  // `depth` is 0 for the document, 1 for the members of the outermost container. An error refuses
  // the document.
  std::function<Status(int depth, const J& value)> check_value;
};

// Reads one JSON document: one value with nothing but JSON white space around it, no byte-order mark,
// no NUL byte, strings in well-formed UTF-8, nesting at most MAX_DEPTH deep. A number written `-0`
// is read as the floating-point negative zero, so that no unsigned reader takes it for 0.
// J is nlohmann::json (keys in byte order) or nlohmann::ordered_json (keys as read).
template <class J>
Result<J> read_document(std::string_view text, const ReadOptions<J>& options = {});

extern template Result<nlohmann::json> read_document<nlohmann::json>(std::string_view,
                                                                     const ReadOptions<nlohmann::json>&);
extern template Result<nlohmann::ordered_json> read_document<nlohmann::ordered_json>(
    std::string_view, const ReadOptions<nlohmann::ordered_json>&);

// read_document where a key given twice in one object is an error ("duplicate field `k`").
Result<Json> parse_strict(std::string_view text);

// No white space between tokens.
std::string dump_compact(const Json& value);
// Appends `text` as a JSON string, with the escapes dump_compact writes.
void append_string(std::string& out, const std::string& text);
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
