#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tvl::browser {

// Deeper documents are refused: writing them out again would recurse without bound.
inline constexpr int JSON_MAX_DEPTH = 128;

struct JsonReadOptions {
  // Says whether `key` may stand only once in its object; `depth` is 1 for the keys of the outermost
  // object. Other keys given twice keep their later value.
  std::function<bool(int depth, std::string_view key)> unique_key;
};

// Reads one JSON document: one value with nothing but JSON white space around it, no byte-order mark,
// strings in well-formed UTF-8, nesting at most JSON_MAX_DEPTH deep.
// J is nlohmann::json (keys in byte order) or nlohmann::ordered_json (keys as read).
template <class J>
Result<J> read_json(std::string_view text, const JsonReadOptions& options = {});

extern template Result<nlohmann::json> read_json<nlohmann::json>(std::string_view, const JsonReadOptions&);
extern template Result<nlohmann::ordered_json> read_json<nlohmann::ordered_json>(std::string_view,
                                                                                 const JsonReadOptions&);

}  // namespace tvl::browser
