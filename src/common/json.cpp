#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"

namespace tvl::json {
namespace {

struct RefusedDocument : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The parser takes a NUL byte for the end of the input and would accept what stands before it; its
// result is copied and written out recursively. Both are settled here, before it runs.
Status check_bytes_and_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return fail("NUL byte at offset " + std::to_string(i));
    if (in_string) {
      if (c == '\\') {
        ++i;  // an escaped quote does not end the string; a NUL after the backslash is still seen
        if (i < text.size() && text[i] == '\0') return fail("NUL byte at offset " + std::to_string(i));
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) {
        return fail("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels at offset " +
                    std::to_string(i));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

}  // namespace

template <class J>
Result<J> read_document(std::string_view text, const ReadOptions<J>& options) {
  // The reader would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  TVL_TRY(check_bytes_and_depth(text));
  // One frame per open container; only objects whose keys are checked get a key set.
  std::vector<std::optional<std::set<std::string, std::less<>>>> frames;
  auto check = [&options](int depth, const J& value) {
    if (!options.check_value) return;
    auto checked = options.check_value(depth, value);
    if (!checked) throw RefusedDocument(checked.error().outer());
  };
  auto callback = [&](int depth, typename J::parse_event_t event, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        frames.emplace_back(event == E::object_start && options.unique_key
                                ? std::optional<std::set<std::string, std::less<>>>(std::in_place)
                                : std::nullopt);
        break;
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        check(depth, parsed);
        break;
      case E::key:
        if (!frames.empty() && frames.back()) {
          const auto& key = parsed.template get_ref<const std::string&>();
          if (options.unique_key(depth, key) && !frames.back()->insert(key).second) {
            throw RefusedDocument("duplicate field `" + key + "`");
          }
        }
        break;
      case E::value:
        // Only a number written with a minus sign is a signed integer here.
        if (parsed.is_number_integer() && !parsed.is_number_unsigned() && parsed == 0) parsed = -0.0;
        check(depth, parsed);
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const RefusedDocument& e) {
    return fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

template Result<nlohmann::json> read_document<nlohmann::json>(std::string_view,
                                                              const ReadOptions<nlohmann::json>&);
template Result<nlohmann::ordered_json> read_document<nlohmann::ordered_json>(
    std::string_view, const ReadOptions<nlohmann::ordered_json>&);

Result<Json> parse_strict(std::string_view text) {
  ReadOptions<Json> options;
  options.unique_key = [](int, std::string_view) { return true; };
  return read_document<Json>(text, options);
}

namespace {

std::string library_dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's writer goes through its UTF-8 decoder byte by byte and one virtual call per byte,
// which made writing a long download list cost more than building it. This writes the same bytes:
// valid UTF-8 as it is, with the library's escapes; anything else is left to the library.
void write_string(std::string& out, const std::string& s);

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Whether any of the eight bytes at `w` is below 0x20, a quote or a backslash.
bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  const auto has_zero = [](std::uint64_t x) { return ((x - ONES) & ~x & HIGH_BITS) != 0; };
  const bool control = ((w - ONES * 0x20) & ~w & HIGH_BITS) != 0;
  return control || has_zero(w ^ (ONES * '"')) || has_zero(w ^ (ONES * '\\'));
}

void write_string(std::string& out, const std::string& s) {
  const std::size_t start = out.size();
  // Set once the bytes from the first non-ASCII one on are known to be well-formed UTF-8.
  bool checked = false;
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Texts are mostly plain: skip eight bytes at a time that hold no control byte, quote or
    // backslash.
    for (std::uint64_t w; s.size() - i >= 8; i += 8) {
      std::memcpy(&w, s.data() + i, sizeof w);
      if (needs_escape(w) || (!checked && (w & HIGH_BITS) != 0)) break;
    }
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (!checked) {
        // All before it is ASCII, so the rest decides.
        if (!text::is_valid_utf8(std::string_view(s).substr(i))) {
          out.resize(start);
          out += library_dump(Json(s));
          return;
        }
        checked = true;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0x0f];
    }
  }
  out.append(s, plain, std::string::npos);
  out += '"';
}

template <class Int>
void write_integer(std::string& out, Int n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void write_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_compact(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      return write_string(out, value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      return write_integer(out, value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return write_integer(out, value.get<std::uint64_t>());
    case Json::value_t::null:
      out += "null";
      return;
    default:
      // Floating-point numbers and binary values are written by the library's own rules.
      out += library_dump(value);
      return;
  }
}

}  // namespace

void append_string(std::string& out, const std::string& text) {
  write_string(out, text);
}

std::string dump_compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_unsigned:
      return "unsigned integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::uint64_t> read_u64(const Json& value, std::string_view what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_float() && value.get<double>() == 0 && std::signbit(value.get<double>()))
    return fail("invalid value: -0, expected u64 for " + std::string(what));
  return fail("invalid type: " + kind_name(value) + ", expected u64 for " + std::string(what));
}

Result<bool> read_bool(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>();
  return fail("invalid type: " + kind_name(value) + ", expected a boolean for " + std::string(what));
}

Result<std::string> read_string(const Json& value, std::string_view what) {
  if (value.is_string()) return value.get<std::string>();
  return fail("invalid type: " + kind_name(value) + ", expected a string for " + std::string(what));
}

}  // namespace tvl::json
