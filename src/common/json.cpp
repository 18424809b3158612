#include "common/json.hpp"

#include <set>
#include <stdexcept>
#include <vector>

namespace tvl::json {
namespace {

struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // The reader would skip a byte-order mark silently; a strict document has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // One frame per open container; arrays get no key set.
  std::vector<std::optional<std::set<std::string>>> frames;
  auto cb = [&frames](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.emplace_back(std::set<std::string>{});
        break;
      case Json::parse_event_t::array_start:
        frames.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!frames.empty() && frames.back()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!frames.back()->insert(key).second) throw DuplicateKey("duplicate field `" + key + "`");
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& e) {
    return fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
