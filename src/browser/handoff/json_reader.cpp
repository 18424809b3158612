/*
 * Parses one JSON document with the nlohmann callback parser and refuses a byte-order mark,
 * nesting deeper than JSON_MAX_DEPTH, and repeated keys that unique_key marks. The callback keeps
 * a stack with one frame per open container, holding a key set for checked objects. It throws its
 * refusals as RefusedDocument, and these become failed Results alongside the library's own parse
 * errors.
 */
#include "browser/handoff/json_reader.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvl::browser {
namespace {

// A separate type keeps the callback's refusals apart from the library's exceptions in the catch
// clauses below.
struct RefusedDocument : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

template <class J>
Result<J> read_json(std::string_view text, const JsonReadOptions& options) {
  // The reader would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // One frame per open container; only objects whose keys are checked get a key set.
  std::vector<std::optional<std::set<std::string, std::less<>>>> frames;
  auto callback = [&](int depth, typename J::parse_event_t event, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // `depth` is the level outside the container being opened, so the outermost container is
        // level 1 and the 129th nested one is refused.
        if (depth + 1 > JSON_MAX_DEPTH) throw RefusedDocument("recursion limit exceeded");
        // Arrays also get a frame so that each end event pops the frame of its own container.
        frames.emplace_back(event == E::object_start && options.unique_key
                                ? std::optional<std::set<std::string, std::less<>>>(std::in_place)
                                : std::nullopt);
        break;
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key:
        if (!frames.empty() && frames.back()) {
          const auto& key = parsed.template get_ref<const std::string&>();
          // insert returns false for a key that is already in the set, so the second occurrence is
          // refused.
          if (options.unique_key(depth, key) && !frames.back()->insert(key).second) {
            throw RefusedDocument("duplicate field `" + key + "`");
          }
        }
        break;
      case E::value:
        break;
    }
    // Returning true keeps every value in the result.
    return true;
  };
  try {
    // Exceptions stay on so library errors reach the catch below, and comments are parse errors.
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const RefusedDocument& e) {
    return fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// These instantiations back the extern declarations in the header for the two supported types.
template Result<nlohmann::json> read_json<nlohmann::json>(std::string_view, const JsonReadOptions&);
template Result<nlohmann::ordered_json> read_json<nlohmann::ordered_json>(std::string_view,
                                                                          const JsonReadOptions&);

}  // namespace tvl::browser
